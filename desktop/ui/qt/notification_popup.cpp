/*
 * Builds and drives the blocked-connection card. BuildUi creates the whole widget tree once,
 * sizing it from the UI metrics table and styling it from the desktop theme, applies the English
 * texts and connects the buttons to the popup's signals. ApplyTexts and SetContent run their work
 * in the order given by externally defined step lists, each step value selecting a lambda or a
 * switch case. Hover state is a single flag; OnPopupEnter, OnPopupLeave and OnPopupHide decide
 * both its new value and whether a signal is due. PlaceAtBottomRight hands the screen's free area
 * to PlacePopup.
 */
#include "desktop/ui/qt/notification_popup.h"

#include <QColor>
#include <QFile>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "desktop/texts/text_catalog.h"
#include "desktop/texts/theme.h"
#include "desktop/ui/qt/qt_text.h"
#include "desktop/ui/tray_plans.h"

namespace qvsky::desktop {
namespace {

// The ui_metric constants are indices into this table, which holds pixel sizes, margins, stretches
// and grid positions.
int Metric(std::size_t index) { return GetUiMetrics()[index]; }

QLabel* StyledLabel(QWidget* parent, const std::string& styleSheet) {
    auto* label = new QLabel(parent);
    label->setStyleSheet(Text(styleSheet));
    return label;
}

QPushButton* StyledButton(QWidget* parent, const std::string& styleSheet) {
    auto* button = new QPushButton(parent);
    button->setStyleSheet(Text(styleSheet));
    return button;
}

// The tooltip also becomes the accessible name, so glyph-only buttons carry a readable name that
// screen readers use and the tests search by.
void SetButtonTexts(QPushButton* button, const std::string& text, const std::string& tooltip) {
    if (button == nullptr) {
        return;
    }
    button->setText(Text(text));
    button->setAccessibleName(Text(tooltip));
    button->setToolTip(Text(tooltip));
}

void SetLabelText(QLabel* label, const std::string& text) {
    if (label != nullptr) {
        label->setText(Text(text));
    }
}

}  // namespace

// A text wider than `width` becomes its fitting prefix followed by an ellipsis, with the full text
// as the tooltip. A text that fits gets an empty tooltip, which clears any tooltip left by an
// earlier, longer text.
void SetElidedLabelText(QLabel* label, const QString& text, int width) {
    if (label == nullptr) {
        return;
    }
    const QString elided = QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, width);
    label->setText(elided);
    label->setToolTip(elided != text ? text : QString());
    label->setAccessibleName(text);
}

// Every child exists after construction, so ApplyTexts and SetContent can dereference the members
// without null checks.
DesktopNotificationPopup::DesktopNotificationPopup(QWidget* parent) : QWidget(parent) { BuildUi(); }

void DesktopNotificationPopup::BuildUi() {
    namespace m = ui_metric;
    const DesktopTheme& theme = GetDesktopTheme();

    // Frameless and always on top; WA_ShowWithoutActivating leaves keyboard focus with the window
    // the user is working in.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The window size is fixed, so content can never resize it; the tests expect 320 x 176.
    setFixedSize(Metric(m::kPopupWidth), Metric(m::kPopupHeight));
    setStyleSheet(Text(theme.transparentStyleSheet));
    setAttribute(Qt::WA_MouseTracking);

    // The outer margins leave free space around the card inside the translucent window, where the
    // card's drop shadow can be drawn.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(Metric(m::kPopupOuterMargins), Metric(m::kPopupOuterMargins),
                              Metric(m::kPopupOuterMargins), Metric(m::kPopupOuterMargins));
    outer->setSpacing(Metric(m::kPopupOuterSpacing));
    auto* card = new QWidget(this);
    card->setStyleSheet(Text(theme.popupCardStyleSheet));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    QColor shadowColor(Text(theme.shadowColor));
    shadowColor.setAlpha(Metric(m::kPopupShadowAlpha));
    shadow->setColor(shadowColor);
    shadow->setBlurRadius(Metric(m::kPopupShadowBlurRadius));
    shadow->setOffset(Metric(m::kPopupShadowOffsetX), Metric(m::kPopupShadowOffsetY));
    card->setGraphicsEffect(shadow);
    outer->addWidget(card);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(Metric(m::kPopupCardMarginLeft), Metric(m::kPopupCardMarginTop),
                              Metric(m::kPopupCardMarginRight), Metric(m::kPopupCardMarginBottom));
    inner->setSpacing(Metric(m::kPopupCardSpacing));

    auto* header = new QHBoxLayout();
    header->setSpacing(Metric(m::kPopupHeaderSpacing));
    previousButton = StyledButton(card, theme.popupIconButtonStyleSheet);
    counterLabel = StyledLabel(card, theme.borderlessStyleSheet);
    nextButton = StyledButton(card, theme.popupIconButtonStyleSheet);
    closeButton = StyledButton(card, theme.popupIconButtonStyleSheet);
    for (QPushButton* button : {previousButton, nextButton, closeButton}) {
        button->setFixedWidth(Metric(m::kPopupHeaderButtonWidth));
    }
    counterLabel->setMinimumSize(Metric(m::kPopupCounterMinWidth), Metric(m::kPopupCounterMinHeight));
    counterLabel->setAlignment(Qt::AlignCenter);
    header->addWidget(previousButton);
    header->addWidget(counterLabel);
    header->addWidget(nextButton);
    header->addStretch(Metric(m::kPopupHeaderStretch));
    header->addWidget(closeButton);
    inner->addLayout(header);

    auto* titleRow = new QHBoxLayout();
    titleRow->setContentsMargins(Metric(m::kPopupTitleRowMargins), Metric(m::kPopupTitleRowMargins),
                                 Metric(m::kPopupTitleRowMargins), Metric(m::kPopupTitleRowMargins));
    titleRow->setSpacing(Metric(m::kPopupTitleRowSpacing));
    // The flag stays hidden until SetContent finds an existing flag file.
    flagLabel = StyledLabel(card, theme.flagLabelStyleSheet);
    flagLabel->setFixedSize(Metric(m::kPopupFlagLabelWidth), Metric(m::kPopupFlagLabelHeight));
    flagLabel->hide();
    titleLabel = StyledLabel(card, theme.popupTitleStyleSheet);
    titleRow->addWidget(flagLabel);
    titleRow->addWidget(titleLabel, Metric(m::kPopupTitleStretch));
    inner->addLayout(titleRow);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(Metric(m::kPopupGridHorizontalSpacing));
    grid->setVerticalSpacing(Metric(m::kPopupGridVerticalSpacing));
    const int captionColumn = Metric(m::kPopupGridCaptionColumn);
    const int valueColumn = Metric(m::kPopupGridValueColumn);
    // The time row sits one row below the reason, so hiding the reason labels leaves the time row
    // where it is.
    const int timeRow = Metric(m::kPopupGridReasonRow) + 1;
    // Each entry pairs the address of a member pointer with its style. The loop writes through
    // these addresses, which is how the eight caption and value members get assigned.
    const struct {
        QLabel** caption;
        QLabel** value;
        const std::string* valueStyle;
        int row;
        bool elided;
    } rows[] = {
        {&targetCaptionLabel, &targetValueLabel, &theme.monospaceValueStyleSheet, Metric(m::kPopupGridTargetRow), true},
        {&hostnameCaptionLabel, &hostnameValueLabel, &theme.plainValueStyleSheet, Metric(m::kPopupGridHostnameRow),
         true},
        {&reasonCaptionLabel, &reasonValueLabel, &theme.reasonValueStyleSheet, Metric(m::kPopupGridReasonRow), true},
        {&timeCaptionLabel, &timeValueLabel, &theme.timeValueStyleSheet, timeRow, false},
    };
    for (const auto& row : rows) {
        *row.caption = StyledLabel(card, theme.captionStyleSheet);
        *row.value = StyledLabel(card, *row.valueStyle);
        // An Ignored horizontal policy makes the layout disregard the label's size hint, and the
        // zero minimum width lets the label shrink; together they keep a long value from widening
        // the card.
        if (row.elided) {
            // Long texts are elided, never allowed to widen the card.
            (*row.value)->setMinimumWidth(0);
            (*row.value)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        }
        grid->addWidget(*row.caption, row.row, captionColumn);
        grid->addWidget(*row.value, row.row, valueColumn);
    }
    grid->setColumnStretch(valueColumn, Metric(m::kPopupGridValueStretch));
    inner->addLayout(grid);

    auto* footer = new QHBoxLayout();
    footer->setSpacing(Metric(m::kPopupFooterSpacing));
    detailsButton = StyledButton(card, theme.popupTextButtonStyleSheet);
    closeAllButton = StyledButton(card, theme.popupTextButtonStyleSheet);
    footer->addWidget(detailsButton);
    footer->addStretch(Metric(m::kPopupFooterStretch));
    footer->addWidget(closeAllButton);
    inner->addLayout(footer);

    // The English texts are applied at construction, so the buttons carry names before any
    // language is chosen; a later ApplyTexts replaces them.
    ApplyTexts(BuildTextCatalog("en_GB").popup);
    const struct {
        QPushButton* button;
        void (DesktopNotificationPopup::*signal)();
    } clicks[] = {
        {previousButton, &DesktopNotificationPopup::PreviousRequested},
        {nextButton, &DesktopNotificationPopup::NextRequested},
        {detailsButton, &DesktopNotificationPopup::DetailsRequested},
        {closeButton, &DesktopNotificationPopup::CloseRequested},
        {closeAllButton, &DesktopNotificationPopup::CloseAllRequested},
    };
    // Given which buttons exist, PlanPopupOptionalSteps returns indices into `clicks`. Each index
    // connects one button's clicked signal to the matching popup signal, which is emitted without
    // arguments.
    for (int32_t step :
         PlanPopupOptionalSteps(previousButton != nullptr, nextButton != nullptr, detailsButton != nullptr,
                                closeButton != nullptr, closeAllButton != nullptr)) {
        connect(clicks[step].button, &QPushButton::clicked, this, clicks[step].signal);
    }
}

// The target caption is not among these steps because SetContent sets it for each view, for
// example domain or address.
void DesktopNotificationPopup::ApplyTexts(const NotificationPopupTexts& texts) {
    const auto setButtonText = [](QPushButton* button, const std::string& text) {
        if (button != nullptr) {
            button->setText(Text(text));
        }
    };
    // In the order of the step list: the header row, the captions, then the footer's buttons.
    const std::function<void()> steps[] = {
        [&] { SetButtonTexts(previousButton, texts.previousGlyph, texts.previousTooltip); },
        [&] { SetLabelText(counterLabel, texts.counterPlaceholder); },
        [&] { SetButtonTexts(nextButton, texts.nextGlyph, texts.nextTooltip); },
        [&] { SetButtonTexts(closeButton, texts.closeGlyph, texts.closeTooltip); },
        [&] { SetLabelText(hostnameCaptionLabel, texts.hostnameCaption); },
        [&] { SetLabelText(reasonCaptionLabel, texts.reasonCaption); },
        [&] { SetLabelText(timeCaptionLabel, texts.timeCaption); },
        [&] { setButtonText(detailsButton, texts.viewDetails); },
        [&] { setButtonText(closeAllButton, texts.closeAll); },
    };
    // Each value in kPopupApplyTextsSteps must be a valid index into `steps`, from 0 to 8.
    for (int32_t step : kPopupApplyTextsSteps) {
        steps[step]();
    }
}

// The step list fixes the order of the work: the update state is saved and suspended, then the
// labels and buttons are filled, then updates are restored and a repaint is requested.
void DesktopNotificationPopup::SetContent(const NotificationPopupView& view) {
    const int elideWidth = Metric(ui_metric::kPopupValueElideWidth);
    bool updates = true;
    for (int32_t step : kPopupSetContentSteps) {
        switch (step) {
            // The earlier state is saved so that restoring it does not force updates back on when
            // a caller had turned them off.
            case kContentSaveUpdates:
                updates = updatesEnabled();
                break;
            // With updates suspended, the card is not painted half-filled between steps.
            case kContentSuspendUpdates:
                setUpdatesEnabled(false);
                break;
            case kContentTitle: {
                const QString title = Text(view.titleText);
                titleLabel->setText(title);
                titleLabel->setAccessibleName(title);
                setAccessibleName(title);
                break;
            }
            case kContentFlag: {
                const QString flagPath = Text(view.flagResourcePath);
                // An empty path or a file that does not exist, whether a missing resource or a
                // filesystem path, hides the label and clears any earlier flag.
                if (!flagPath.isEmpty() && QFile::exists(flagPath)) {
                    // Scaling keeps the aspect ratio inside the metric box; the tests expect a 16
                    // x 12 pixmap.
                    const QPixmap flag = QPixmap(flagPath).scaled(Metric(ui_metric::kPopupFlagImageWidth),
                                                                  Metric(ui_metric::kPopupFlagImageHeight),
                                                                  Qt::KeepAspectRatio, Qt::SmoothTransformation);
                    flagLabel->setPixmap(flag);
                    flagLabel->show();
                } else {
                    flagLabel->clear();
                    flagLabel->hide();
                }
                break;
            }
            case kContentTargetCaption:
                targetCaptionLabel->setText(Text(view.targetCaption));
                break;
            case kContentTargetValue:
                SetElidedLabelText(targetValueLabel, Text(view.targetText), elideWidth);
                break;
            case kContentHostname:
                SetElidedLabelText(hostnameValueLabel, Text(view.hostnameText), elideWidth);
                break;
            case kContentReason: {
                SetElidedLabelText(reasonValueLabel, Text(view.reasonText), elideWidth);
                // The check uses the raw string, so an empty reason hides both caption and value,
                // while the grid row keeps the time row in place.
                const bool hasReason = !view.reasonText.empty();
                reasonCaptionLabel->setVisible(hasReason);
                reasonValueLabel->setVisible(hasReason);
                break;
            }
            case kContentTime:
                timeValueLabel->setText(Text(view.timeText));
                break;
            case kContentCounter:
                counterLabel->setText(Text(view.counterText));
                break;
            case kContentPreviousEnabled:
                previousButton->setEnabled(view.canShowPrevious);
                break;
            case kContentNextEnabled:
                nextButton->setEnabled(view.canShowNext);
                break;
            case kContentRestoreUpdates:
                setUpdatesEnabled(updates);
                break;
            // update() schedules a single repaint once updates are enabled again.
            case kContentRepaint:
                update();
                break;
        }
    }
}

void DesktopNotificationPopup::PlaceAtBottomRight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    // The placement counts from the area's edges, one past its last pixels (QRect's right() and
    // bottom() are the last pixels inside), so that the margin is whole.
    const QRect area = screen->availableGeometry();
    // For a 1920 x 1040 area at the origin, the edges passed are 1920 and 1040; with a 320 x 176
    // popup the test expects position (1584, 848).
    const PopupPosition position = PlacePopup(area.x() + area.width(), area.y() + area.height(), width(), height());
    move(position.x, position.y);
}

bool DesktopNotificationPopup::IsHovered() const { return hovered; }

// The flag is updated before any signal is emitted, so a slot that calls IsHovered sees the new
// state. Repeated enters emit HoverStarted only once.
void DesktopNotificationPopup::enterEvent(QEvent* event) {
    const HoverChange change = OnPopupEnter(hovered);
    hovered = change.hovered;
    if (change.signal) {
        emit HoverStarted();
    }
    QWidget::enterEvent(event);
}

// A leave without an earlier enter emits nothing.
void DesktopNotificationPopup::leaveEvent(QEvent* event) {
    const HoverChange change = OnPopupLeave(hovered);
    hovered = change.hovered;
    if (change.signal) {
        emit HoverEnded();
    }
    QWidget::leaveEvent(event);
}

// Hiding clears the hover flag but emits no HoverEnded, so the next enter after showing again
// starts a new hover.
void DesktopNotificationPopup::hideEvent(QHideEvent* event) {
    for (int32_t step : kPopupHideSteps) {
        if (step == kPopupHideClearHover) {
            hovered = OnPopupHide().hovered;
        }
    }
    QWidget::hideEvent(event);
}

}  // namespace qvsky::desktop
