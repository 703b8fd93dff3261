// The small always-on-top card that shows one blocked connection at the bottom right of the screen.
// It keeps no notification state: it shows the view it is given and reports clicks and hovering;
// the tray decides what they mean.
#pragma once

#include <QString>
#include <QWidget>

#include "desktop/shell/shell_records.h"
#include "desktop/texts/ui_texts.h"

class QLabel;
class QPushButton;

namespace qvsky::desktop {

// Shows `text` elided at the right to `width` pixels; the tooltip holds the full text only when it
// was shortened, the accessible name always. Nothing for a null label.
void SetElidedLabelText(QLabel* label, const QString& text, int width);

class DesktopNotificationPopup : public QWidget {
    Q_OBJECT

public:
    explicit DesktopNotificationPopup(QWidget* parent = nullptr);

    void ApplyTexts(const NotificationPopupTexts& texts);
    void SetContent(const NotificationPopupView& view);
    void PlaceAtBottomRight();
    bool IsHovered() const;

signals:
    void PreviousRequested();
    void NextRequested();
    void DetailsRequested();
    void HoverStarted();
    void HoverEnded();
    void CloseRequested();
    void CloseAllRequested();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void BuildUi();

    QLabel* titleLabel = nullptr;
    QLabel* counterLabel = nullptr;
    QLabel* flagLabel = nullptr;
    QLabel* targetCaptionLabel = nullptr;
    QLabel* targetValueLabel = nullptr;
    QLabel* hostnameCaptionLabel = nullptr;
    QLabel* hostnameValueLabel = nullptr;
    QLabel* reasonCaptionLabel = nullptr;
    QLabel* reasonValueLabel = nullptr;
    QLabel* timeCaptionLabel = nullptr;
    QLabel* timeValueLabel = nullptr;
    QPushButton* previousButton = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* closeButton = nullptr;
    QPushButton* detailsButton = nullptr;
    QPushButton* closeAllButton = nullptr;
    bool hovered = false;
};

}  // namespace qvsky::desktop
