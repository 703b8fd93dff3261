// The window's structure: construction, layout, styles, the page contract (properties set, signals
// connected), navigation, the title-bar drag, closing, resizing, and the connections of Start and
// Stop. Refreshes, timers and actions are in main_window_refresh.cpp.
#include "desktop/ui/qt/main_window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickView>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "desktop/shell/shell_application.h"
#include "desktop/texts/text_catalog.h"
#include "desktop/texts/theme.h"
#include "desktop/ui/qt/page_host.h"
#include "desktop/ui/qt/qt_text.h"
#include "desktop/ui/tray_plans.h"
#include "desktop/ui/window_plans.h"

namespace qvsky::desktop {
namespace {

namespace m = ui_metric;

// Reads one entry of the table GetUiMetrics returns. `index` is one of the ui_metric constants,
// and nothing here checks its range.
int Metric(std::size_t index) { return GetUiMetrics()[index]; }

// Builds a one-character string from a Unicode code point. The title-bar buttons and the
// dashboard's link icons use it. The length of one makes fromUcs4 read exactly the single
// character.
QString Glyph(uint32_t codePoint) {
    const char32_t character = codePoint;
    return QString::fromUcs4(&character, 1);
}

// "%1 (%2)" with the row's title and shortcut.
QString LabelWithDetail(const MainWindowTexts& texts, const NavigationRow& row) {
    return Text(texts.labelWithDetailFormat).arg(Text(row.title), Text(row.shortcut));
}

// One hosted QML page: its resource URL, the description handed to HostQuickPage, and the signal
// and slot signatures that ConnectPageSignal joins from the page's root item to the window, with a
// description for that connection.
struct PageDocument {
    const char* url;
    const char* hostDescription;
    const char* signal;
    const char* slot;
    const char* connectionDescription;
};

// In page order: Home, Settings, Blocks, About.
constexpr std::array<PageDocument, 4> kPages{{
    {"qrc:/qml/QVSkyDashboard.qml", "main dashboard", "protectionPauseRequested(int)",
     "OnProtectionPauseRequested(int)", "dashboard protection"},
    {"qrc:/qml/QVSkySettings.qml", "settings", "notificationsRequested(bool)", "OnNotificationsToggled(bool)",
     "settings notifications"},
    {"qrc:/qml/QVSkyActivity.qml", "activity", "copyDetailsRequested(QString)", "OnCopyBlockDetailsRequested(QString)",
     "activity details copy"},
    {"qrc:/qml/QVSkyAbout.qml", "about", "supportInformationRequested()", "OnCopySupportInformationRequested()",
     "about support information"},
}};

// Set on the footer widget itself. Its selectors match the object names given in BuildFooter, so
// renaming one of those widgets drops its style. The `:checked` rule colours whichever language
// button is currently checked.
constexpr const char* kFooterStyleSheet =
    "QWidget#desktopFooterWidget { background-color: #0a0a0a; border-top: 1px solid #252525; }"
    "QLabel#desktopFooterVersionLabel { color: #808080; font-size: 12px; border: none; }"
    "QLabel#desktopFooterDeviceIdLabel { color: #808080; font-size: 12px; border: none; font-family: Consolas, "
    "'Courier New', monospace; }"
    "QPushButton#desktopFooterCopyIdButton, QPushButton#desktopFooterLanguageButton { background-color: #2d2d2d; "
    "border: 1px solid #3a3a3a; border-radius: 4px; color: #e0e0e0; font-size: 12px; padding: 4px 8px; }"
    "QPushButton#desktopFooterCopyIdButton:hover, QPushButton#desktopFooterLanguageButton:hover { color: #e5c738; }"
    "QPushButton#desktopFooterLanguageButton:checked { background-color: #e5c738; border-color: #e5c738; color: "
    "#0a0a0a; font-weight: 600; }";

// Gives null for a page whose view was never set. Each Apply method then returns before binding
// anything.
QObject* RootOf(QQuickView* view) { return view == nullptr ? nullptr : view->rootObject(); }

// The image is scaled to the label's current size, keeping its aspect ratio, only if it loads; a
// path that does not load leaves the label without a picture. Both callers give the label its
// fixed size before calling.
void SetImage(QLabel* label, const std::string& path) {
    const QPixmap image(Text(path));
    if (!image.isNull()) {
        label->setPixmap(image.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
}

}  // namespace

// Links the subscriber link to this window, builds every widget, creates both timers with their
// intervals and finally selects page 0 (Home, the first entry of kPages). The timers are only
// created here: nothing in the constructor starts them or connects their timeouts.
DesktopMainWindow::DesktopMainWindow(std::shared_ptr<DesktopShellApplication> shellApplication, QWidget* parent)
    : QMainWindow(parent), shell(std::move(shellApplication)) {
    // The destructor clears this pointer under the link's lock before anything else is torn down.
    subscriberLink->window = this;
    BuildWindow();
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(Metric(m::kRefreshIntervalMs));
    statusTimer = new QTimer(this);
    statusTimer->setInterval(Metric(m::kStatusIntervalMs));
    SelectPage(0);
}

// The link is cleared first, under its lock, so that nothing reaching the window through the link
// finds it once destruction has begun. After that Stop runs, and any exception it throws is
// swallowed, because a destructor must not let one escape.
DesktopMainWindow::~DesktopMainWindow() {
    {
        const std::lock_guard<std::mutex> lock(subscriberLink->lock);
        subscriberLink->window = nullptr;
    }
    try {
        Stop();
    } catch (...) {
        // Stop only reaches the shell to unsubscribe; a failure there cannot be reported any more.
    }
}

void DesktopMainWindow::BuildWindow() {
    // Everything is built with the default language's texts. ApplyWindowTexts relabels the same
    // widgets later from the presentation's catalog.
    const DesktopTextCatalog english = BuildTextCatalog(GetDefaultLanguage());
    const DesktopTheme& theme = GetDesktopTheme();
    setWindowTitle(Text(english.mainWindow.productName));
    setWindowIcon(QApplication::windowIcon());
    // With no system frame, the window draws its own title bar in BuildTitleBar, and eventFilter
    // moves the window when that bar is dragged.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint);

    // With no primary screen, `available` stays an empty rectangle, and PlanWindowSize receives a
    // width and height of zero.
    QRect available;
    if (QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry();
    // PlanWindowSize chooses the window size and the compact flag from the preferred size, the
    // minimum size, the screen's free area and the margin. `compact` must be set before the Build
    // calls below, because each of them reads it.
    const WindowSizePlan size = PlanWindowSize(Metric(m::kPreferredWindowWidth), Metric(m::kPreferredWindowHeight),
                                               Metric(m::kMinimumWindowWidth), Metric(m::kMinimumWindowHeight),
                                               available.width(), available.height(), Metric(m::kWindowScreenMargin));
    compact = size.compact;
    // A fixed size leaves the user no resize handle. resizeEvent still runs when Qt applies this
    // size.
    setFixedSize(size.width, size.height);
    setStyleSheet(Text(theme.applicationStyleSheet));

    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("desktopShellRoot"));
    root->setStyleSheet(Text(theme.shellRootStyleSheet + theme.titleBarStyleSheet + theme.headerStyleSheet));
    auto* rootLayout = new QVBoxLayout(root);
    const int rootMargins = Metric(m::kRootLayoutMargins);
    rootLayout->setContentsMargins(rootMargins, rootMargins, rootMargins, rootMargins);
    rootLayout->setSpacing(Metric(m::kRootLayoutSpacing));

    // Each Build method appends its widget to the root's vertical layout, so the order of the
    // calls is the order on screen from top to bottom: title bar, header, body, footer.
    BuildTitleBar(root);

    headerWidget = new QWidget(root);
    headerWidget->setObjectName(QStringLiteral("desktopHeaderWidget"));
    headerWidget->setFixedHeight(Metric(m::kHeaderHeight));
    auto* headerLayout = new QHBoxLayout(headerWidget);
    headerLayout->setContentsMargins(Metric(m::kHeaderMarginLeft), Metric(m::kHeaderMarginTop),
                                     Metric(m::kHeaderMarginRight), Metric(m::kHeaderMarginBottom));
    headerLayout->setSpacing(Metric(m::kHeaderSpacing));
    headerLogoLabel = new QLabel(headerWidget);
    headerLogoLabel->setFixedSize(Metric(m::kHeaderLogoWidth), Metric(m::kHeaderLogoHeight));
    SetImage(headerLogoLabel, theme.productImagePath);
    headerLayout->addWidget(headerLogoLabel);
    headerLayout->addStretch(1);
    rootLayout->addWidget(headerWidget);
    // In compact mode the header is still built, only hidden, so headerWidget and headerLogoLabel
    // stay valid pointers.
    if (compact) headerWidget->hide();

    BuildBody(root);
    BuildFooter(root);
    setCentralWidget(root);
    BuildShortcuts();
}

void DesktopMainWindow::BuildTitleBar(QWidget* root) {
    const DesktopTextCatalog english = BuildTextCatalog(GetDefaultLanguage());
    const MainWindowTexts& texts = english.mainWindow;
    const DesktopTheme& theme = GetDesktopTheme();
    titleBar = new QWidget(root);
    titleBar->setObjectName(QStringLiteral("desktopTitleBar"));
    // A plain widget draws the border of its style sheet only with a styled background.
    titleBar->setAttribute(Qt::WA_StyledBackground);
    titleBar->setFixedHeight(Metric(compact ? m::kCompactTitleBarHeight : m::kTitleBarHeight));
    // The bar and both of its labels are filtered, since a press on a label must also start a
    // drag. eventFilter recognises exactly these three objects.
    titleBar->installEventFilter(this);
    auto* layout = new QHBoxLayout(titleBar);
    // The labels paint their own background over the bar's height: a bottom margin of one pixel keeps
    // the bar's bottom line visible under them too.
    layout->setContentsMargins(Metric(compact ? m::kCompactTitleBarLeftMargin : m::kTitleBarLeftMargin), 0, 0, 1);
    layout->setSpacing(Metric(m::kTitleBarSpacing));

    titleLogoLabel = new QLabel(titleBar);
    titleLogoLabel->setFixedSize(Metric(m::kTitleBarLogoWidth), Metric(m::kTitleBarLogoHeight));
    SetImage(titleLogoLabel, theme.aboutLogoPath);
    titleLogoLabel->installEventFilter(this);
    layout->addWidget(titleLogoLabel);

    titleLabel = new QLabel(Text(texts.productName), titleBar);
    titleLabel->setObjectName(QStringLiteral("desktopTitleBarTitle"));
    titleLabel->installEventFilter(this);
    layout->addWidget(titleLabel, Metric(m::kTitleLabelStretch));

    QFont buttonFont = QApplication::font();
    buttonFont.setPointSize(Metric(m::kTitleBarButtonPointSize));
    buttonFont.setHintingPreference(QFont::PreferNoHinting);
    buttonFont.setStyleStrategy(QFont::PreferAntialias);
    // Both buttons share one size: the first entry is the width, the second the height.
    const QSize buttonSize(Metric(compact ? m::kCompactMinimizeButtonSize : m::kMinimizeButtonSize),
                           Metric(compact ? m::kCompactCloseButtonSize : m::kCloseButtonSize));
    // Captures the font, size and layout by reference. This works only because the lambda is
    // called right away, within this method.
    const auto makeButton = [&](const char* name, uint32_t glyph, const std::string& label) {
        auto* button = new QPushButton(Glyph(glyph), titleBar);
        button->setObjectName(QString::fromLatin1(name));
        button->setFont(buttonFont);
        button->setFixedSize(buttonSize);
        button->setAccessibleName(Text(label));
        button->setToolTip(Text(label));
        layout->addWidget(button);
        return button;
    };
    minimizeButton = makeButton("desktopMinimizeButton", theme.minimizeGlyph, texts.minimize);
    closeButton = makeButton("desktopCloseButton", theme.closeGlyph, texts.closeToNotificationArea);
    connect(minimizeButton, &QPushButton::clicked, this, [this] { Guarded("minimize", [this] { showMinimized(); }); });
    // close() goes through closeEvent, which decides whether the window hides to the notification
    // area or really closes.
    connect(closeButton, &QPushButton::clicked, this, [this] { Guarded("close", [this] { close(); }); });
    root->layout()->addWidget(titleBar);
}

void DesktopMainWindow::BuildBody(QWidget* root) {
    const DesktopTextCatalog english = BuildTextCatalog(GetDefaultLanguage());
    auto* body = new QWidget(root);
    // In compact mode the navigation sits above the pages as a horizontal row. Otherwise it is a
    // vertical column on the left.
    auto* bodyLayout = new QBoxLayout(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);

    navPanel = new QWidget(body);
    if (compact) {
        navPanel->setFixedHeight(Metric(m::kCompactNavigationHeight));
    } else {
        navPanel->setFixedWidth(Metric(m::kNavigationPanelWidth));
    }
    auto* navLayout = new QBoxLayout(compact ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, navPanel);
    const int navMargin = Metric(m::kNavigationLayoutMargin);
    navLayout->setContentsMargins(navMargin, compact ? navMargin : Metric(m::kNavigationTopMargin), navMargin,
                                  navMargin);
    navLayout->setSpacing(Metric(m::kNavigationSpacing));
    // One button per navigation row, in catalog order. ApplyWindowTexts relies on navButtons[i]
    // matching catalog.navigation[i] when it relabels the buttons.
    for (const NavigationRow& row : english.navigation) {
        auto* button = new QPushButton(Text(row.title), navPanel);
        button->setToolTip(LabelWithDetail(english.mainWindow, row));
        button->setFixedHeight(Metric(compact ? m::kCompactNavigationHeight : m::kNavigationButtonHeight));
        // SelectPage reads this property back to style each button against the page that is
        // selected.
        button->setProperty("pageIndex", static_cast<int>(row.pageIndex));
        navLayout->addWidget(button, compact ? Metric(m::kTitleLabelStretch) : 0);
        navButtons.push_back(button);
    }
    if (!compact) navLayout->addStretch(1);
    bodyLayout->addWidget(navPanel, 0);

    pageStack = new QStackedWidget(body);
    bodyLayout->addWidget(pageStack, Metric(m::kPageStackStretch));
    // The order must match kPages: slot i receives the view that HostQuickPage creates for page i,
    // so Home goes to the dashboard view, then settings, activity and about.
    std::array<QQuickView**, 4> views{&dashboardView, &settingsView, &activityView, &aboutView};
    for (std::size_t i = 0; i < kPages.size(); ++i) {
        auto* container = new QWidget(pageStack);
        auto* layout = new QVBoxLayout(container);
        const int margins = Metric(m::kPageContainerMargins);
        layout->setContentsMargins(margins, margins, margins, margins);
        layout->setSpacing(Metric(m::kPageContainerSpacing));
        const PageDocument& page = kPages[i];
        const HostedQuickPage hosted =
            HostQuickPage(container, QUrl(QString::fromLatin1(page.url)), page.hostDescription);
        *views[i] = hosted.view;
        // Joins the page root's signal to the window's slot by their text signatures, as listed in
        // kPages.
        ConnectPageSignal(hosted.view->rootObject(), page.signal, this, page.slot, page.connectionDescription);
        layout->addWidget(hosted.container, Metric(m::kPageViewStretch));
        pageStack->addWidget(container);
    }
    root->layout()->addWidget(body);
}

void DesktopMainWindow::BuildFooter(QWidget* root) {
    const DesktopTextCatalog english = BuildTextCatalog(GetDefaultLanguage());
    const MainWindowTexts& texts = english.mainWindow;
    auto* footer = new QWidget(root);
    footer->setObjectName(QStringLiteral("desktopFooterWidget"));
    footer->setFixedHeight(Metric(compact ? m::kCompactFooterHeight : m::kFooterHeight));
    footer->setStyleSheet(QString::fromLatin1(kFooterStyleSheet));
    auto* layout = new QHBoxLayout(footer);
    if (compact) {
        layout->setContentsMargins(Metric(m::kCompactFooterMarginLeft), Metric(m::kCompactFooterMarginTop),
                                   Metric(m::kCompactFooterMarginRight), Metric(m::kCompactFooterMarginBottom));
        layout->setSpacing(Metric(m::kCompactFooterSpacing));
    } else {
        layout->setContentsMargins(Metric(m::kFooterMarginLeft), Metric(m::kFooterMarginTop),
                                   Metric(m::kFooterMarginRight), Metric(m::kFooterMarginBottom));
        layout->setSpacing(Metric(m::kFooterSpacing));
    }

    // Shows the caption with the "unavailable" text until ApplyFooter sets the real version.
    versionLabel = new QLabel(Text(texts.versionLabel + texts.unavailable), footer);
    versionLabel->setObjectName(QStringLiteral("desktopFooterVersionLabel"));
    versionLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    layout->addWidget(versionLabel);

    deviceIdLabel = new QLabel(footer);
    deviceIdLabel->setObjectName(QStringLiteral("desktopFooterDeviceIdLabel"));
    deviceIdLabel->setMinimumWidth(0);
    deviceIdLabel->setMaximumWidth(Metric(m::kComputerIdLabelMaxWidth));
    // An Ignored horizontal policy lets the label shrink below the width of its text. With stretch
    // 1 it takes the spare room, and ElideDeviceIdLabel fits its text to whatever width it gets.
    deviceIdLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(deviceIdLabel, 1);

    copyIdButton = new QPushButton(Text(texts.copy), footer);
    copyIdButton->setObjectName(QStringLiteral("desktopFooterCopyIdButton"));
    connect(copyIdButton, &QPushButton::clicked, this, &DesktopMainWindow::OnCopyDeviceIdentityClicked);
    layout->addWidget(copyIdButton);
    // Pushes the two language buttons to the right end of the footer.
    layout->addStretch(1);

    // Index 0 is Swedish and 1 is English. OnLanguageIndexRequested receives that index.
    // Auto-exclusive checkable siblings in the footer form one group, so checking one language
    // button unchecks the other.
    const auto makeLanguageButton = [&](const char* label, int index) {
        auto* button = new QPushButton(QString::fromUtf8(label), footer);
        button->setObjectName(QStringLiteral("desktopFooterLanguageButton"));
        button->setFixedSize(Metric(m::kLanguageButtonWidth), Metric(m::kLanguageButtonHeight));
        button->setCheckable(true);
        button->setAutoExclusive(true);
        button->setAccessibleName(button->text());
        button->setToolTip(button->text());
        connect(button, &QPushButton::clicked, this, [this, index] { OnLanguageIndexRequested(index); });
        layout->addWidget(button);
        return button;
    };
    swedishButton = makeLanguageButton("Svenska", 0);
    englishButton = makeLanguageButton("English", 1);
    // The English button starts checked, matching the default-language texts the window was built
    // with.
    englishButton->setChecked(true);
    root->layout()->addWidget(footer);
}

void DesktopMainWindow::BuildShortcuts() {
    const DesktopTextCatalog english = BuildTextCatalog(GetDefaultLanguage());
    for (const NavigationRow& row : english.navigation) {
        // With a window context the shortcut fires only while this window is active. Its pageIndex
        // mirrors the navigation button of the same row.
        auto* shortcut = new QShortcut(QKeySequence(Text(row.shortcut)), this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setProperty("pageIndex", static_cast<int>(row.pageIndex));
        pageShortcuts.push_back(shortcut);
    }
    refreshShortcut = new QShortcut(QKeySequence(Text(english.refreshShortcut)), this);
    refreshShortcut->setContext(Qt::WindowShortcut);
    closeShortcut = new QShortcut(QKeySequence(Text(english.closeShortcut)), this);
    closeShortcut->setContext(Qt::WindowShortcut);
}

void DesktopMainWindow::SelectPage(int index) {
    // PlanSelectPage returns the steps to run from whether the stack exists and whether the shell
    // runs. The kSelectStackPage step switches the visible page; any other step restyles the
    // navigation buttons.
    for (int32_t step : PlanSelectPage(pageStack != nullptr, ShellRuns())) {
        if (step == kSelectStackPage) {
            const bool changes = pageStack->currentIndex() != index;
            pageStack->setCurrentIndex(index);
            // The stack hides a page's container, not the page's own root item, so the Home page
            // never sees itself become invisible: its open pause choices are closed here.
            if (changes) ClosePauseChoices();
            continue;
        }
        for (QPushButton* button : navButtons) {
            // Stops as soon as the shell no longer runs, even part way through the buttons.
            if (!ShellRuns()) return;
            const int page = button->property("pageIndex").toInt();
            // Each button's style comes from comparing its own page index with the selected one.
            button->setStyleSheet(Text(NavigationStyleSheet(page, index)));
        }
    }
}

void DesktopMainWindow::ClosePauseChoices() {
    // Does nothing when the dashboard has no view or no root item. Otherwise it sets the page's
    // pauseChoicesVisible property to false.
    if (QObject* root = RootOf(dashboardView)) BindPageProperty(root, "pauseChoicesVisible", false, "dashboard");
}

// The window's own texts are applied even when the shell has stopped. The page and footer bindings
// follow only while it runs.
void DesktopMainWindow::ApplyPresentation(const DesktopPresentation& presentation) {
    ApplyWindowTexts(presentation.textCatalog);
    if (!ShellRuns()) return;
    ApplyDashboard(presentation);
    ApplySettings(presentation);
    ApplyActivity(presentation);
    ApplyAbout(presentation);
    ApplyFooter(presentation);
}

void DesktopMainWindow::ApplyWindowTexts(const DesktopTextCatalog& catalog) {
    const MainWindowTexts& texts = catalog.mainWindow;
    // The steps run in kWindowTextSteps order. After each one the method returns if the shell has
    // stopped, so the steps after it are skipped.
    for (int32_t step : kWindowTextSteps) {
        switch (step) {
            case kTextsTitleBar:
                setWindowTitle(Text(texts.productName));
                titleLabel->setText(Text(texts.productName));
                minimizeButton->setAccessibleName(Text(texts.minimize));
                minimizeButton->setToolTip(Text(texts.minimize));
                closeButton->setAccessibleName(Text(texts.closeToNotificationArea));
                closeButton->setToolTip(Text(texts.closeToNotificationArea));
                break;
            case kTextsNavigation:
                // Bounded by the shorter of the two lists. With a catalog of 3 rows and 4 buttons,
                // the fourth button keeps its old text and tooltip.
                for (std::size_t i = 0; i < navButtons.size() && i < catalog.navigation.size(); ++i) {
                    navButtons[i]->setText(Text(catalog.navigation[i].title));
                    navButtons[i]->setToolTip(LabelWithDetail(texts, catalog.navigation[i]));
                }
                break;
            case kTextsPageShortcuts:
                for (std::size_t i = 0; i < pageShortcuts.size() && i < catalog.navigation.size(); ++i) {
                    pageShortcuts[i]->setKey(QKeySequence(Text(catalog.navigation[i].shortcut)));
                }
                break;
            case kTextsRefreshAndCloseKeys:
                refreshShortcut->setKey(QKeySequence(Text(catalog.refreshShortcut)));
                closeShortcut->setKey(QKeySequence(Text(catalog.closeShortcut)));
                break;
            case kTextsLanguageButtons:
                // Option 0 labels the Swedish button and option 1 the English one, matching the
                // indices passed to OnLanguageIndexRequested. Each button's checked state comes
                // from comparing the option's language tag with the catalog's language. A catalog
                // with fewer than two options leaves both buttons as they are.
                if (catalog.languageOptions.size() >= 2) {
                    swedishButton->setText(Text(catalog.languageOptions[0].label));
                    englishButton->setText(Text(catalog.languageOptions[1].label));
                    swedishButton->setChecked(catalog.languageOptions[0].languageTag == catalog.language);
                    englishButton->setChecked(catalog.languageOptions[1].languageTag == catalog.language);
                }
                break;
        }
        if (!ShellRuns()) return;
    }
}

void DesktopMainWindow::ApplyDashboard(const DesktopPresentation& presentation) {
    QObject* root = RootOf(dashboardView);
    if (root == nullptr) return;
    const MainWindowTexts& t = presentation.textCatalog.mainWindow;
    const StatusCard& card = presentation.statusCard;
    // The maximum is 0 when pausing is not allowed. It is clamped to the largest 32-bit int before
    // binding, so 4294967295 seconds becomes 2147483647.
    const uint32_t maximum = card.protectionPauseAllowed ? card.protectionPauseMaxSeconds : 0;
    const int clampedMaximum = static_cast<int>(std::min<uint32_t>(maximum, std::numeric_limits<int32_t>::max()));
    QStringList titles;
    QStringList urls;
    QStringList icons;
    // The three lists are filled in one pass, so index i of titles, URLs and icons always
    // describes the same link.
    for (const LinkRow& row : presentation.textCatalog.links) {
        titles.append(Text(row.title));
        urls.append(Text(row.url));
        icons.append(Glyph(row.iconGlyph));
    }
    const std::vector<std::pair<const char*, QVariant>> bindings{
        {"protectionTitle", Text(t.protectionStatusTitle)},
        {"statusTitle", Text(card.statusTitle)},
        {"statusDetail", Text(card.statusDetail)},
        {"protectionEnabled", card.protectionEnabled},
        {"protectionPaused", card.protectionPaused},
        {"protectionPauseAllowed", card.protectionPauseAllowed},
        {"protectionPauseMaxSeconds", clampedMaximum},
        {"protectionPauseIndefiniteAllowed", card.protectionPauseAllowed && card.protectionPauseIndefiniteAllowed},
        {"pauseProtectionText", Text(t.pause)},
        {"resumeProtectionText", Text(t.resume)},
        {"pause15MinutesText", Text(t.pause15Minutes)},
        {"pause1HourText", Text(t.pauseOneHour)},
        {"pause1DayText", Text(t.pauseOneDay)},
        {"pause1WeekText", Text(t.pauseOneWeek)},
        {"pauseIndefinitelyText", Text(t.pauseUntilResumed)},
        {"toneColor", Text(std::string(StatusBadgeColor(card.tone)))},
        {"statisticsTitle", Text(t.protectionCoverageTitle)},
        {"statisticsText", Text(presentation.statisticsText)},
        {"aboutLinkTitles", titles},
        {"aboutLinkUrls", urls},
        {"aboutLinkIcons", icons},
        {"iconFontFamily", Text(GetDesktopTheme().iconFontFamily)},
    };
    // Each property is set through BindPageProperty, in the order of the list above, with
    // "dashboard" as the page's description.
    for (const auto& [name, value] : bindings) BindPageProperty(root, name, value, "dashboard");
}

void DesktopMainWindow::ApplySettings(const DesktopPresentation& presentation) {
    QObject* root = RootOf(settingsView);
    if (root == nullptr) return;
    const MainWindowTexts& t = presentation.textCatalog.mainWindow;
    BindPageProperty(root, "settingsTitle", Text(t.settingsTitle), "settings");
    BindPageProperty(root, "notificationsText", Text(t.showBlockNotifications), "settings");
    BindPageProperty(root, "notificationsDescription", Text(t.showBlockNotificationsDescription), "settings");
    BindPageProperty(root, "notificationsEnabled", presentation.showBlockNotifications, "settings");
}

void DesktopMainWindow::ApplyActivity(const DesktopPresentation& presentation) {
    QObject* root = RootOf(activityView);
    if (root == nullptr) return;
    const MainWindowTexts& t = presentation.textCatalog.mainWindow;
    QVariantList rows;
    rows.reserve(static_cast<int>(presentation.historyRows.size()));
    // Each history row becomes a map whose keys are the names the activity page reads. The flag
    // path is turned into a resource URL.
    for (const BlockHistoryRow& row : presentation.historyRows) {
        rows.append(QVariantMap{{QStringLiteral("timeText"), Text(row.timeText)},
                                {QStringLiteral("countryCode"), Text(row.countryCode)},
                                {QStringLiteral("countryTooltip"), Text(row.countryTooltip)},
                                {QStringLiteral("flagResourcePath"), ToResourceUrl(row.flagResourcePath)},
                                {QStringLiteral("address"), Text(row.address)},
                                {QStringLiteral("targetText"), Text(row.targetText)},
                                {QStringLiteral("reason"), Text(row.reason)},
                                {QStringLiteral("directionText"), Text(row.directionText)},
                                {QStringLiteral("detailsText"), Text(row.detailsText)}});
    }
    QStringList columnTitles;
    QVariantList columnWidths;
    // The titles and widths are kept as parallel lists: column i's title and width share one
    // index.
    for (const TableColumnRow& column : presentation.textCatalog.activityColumns) {
        columnTitles.append(Text(column.title));
        columnWidths.append(static_cast<int>(column.width));
    }
    BindPageProperty(root, "historyTitle", Text(t.blockedConnectionsTitle), "activity");
    BindPageProperty(root, "historyEmptyText", Text(t.blockedConnectionsEmpty), "activity");
    BindPageProperty(root, "historyColumnTitles", columnTitles, "activity");
    BindPageProperty(root, "historyColumnWidths", columnWidths, "activity");
    BindPageProperty(root, "historyRows", rows, "activity");
    BindPageProperty(root, "detailsTitle", Text(t.blockDetailsTitle), "activity");
    BindPageProperty(root, "detailsCopyText", Text(t.copyDetails), "activity");
    BindPageProperty(root, "detailsCopiedText", Text(t.copied), "activity");
    BindPageProperty(root, "detailsCloseText", Text(t.close), "activity");
}

void DesktopMainWindow::ApplyAbout(const DesktopPresentation& presentation) {
    QObject* root = RootOf(aboutView);
    if (root == nullptr) return;
    const MainWindowTexts& t = presentation.textCatalog.mainWindow;
    BindPageProperty(root, "aboutTitle", Text(t.aboutTitle), "about");
    BindPageProperty(root, "logoSource", ToResourceUrl(GetDesktopTheme().productImagePath), "about");
    BindPageProperty(root, "agentLabel", Text(presentation.agentLabel), "about");
    BindPageProperty(root, "versionLabel", Text(presentation.versionLabel), "about");
    BindPageProperty(root, "automaticUpdatesText", Text(presentation.automaticUpdatesText), "about");
    BindPageProperty(root, "supportInformationText", Text(t.copySupportInformation), "about");
    BindPageProperty(root, "attributionHtml", Text(t.attributionHtml), "about");
}

void DesktopMainWindow::ApplyFooter(const DesktopPresentation& presentation) {
    const MainWindowTexts& t = presentation.textCatalog.mainWindow;
    versionLabel->setText(Text(presentation.versionLabel));
    // The text and caption are stored in the window so that resizeEvent can re-elide the label
    // later without a presentation.
    if (deviceIdLabel != nullptr) {
        deviceIdText = presentation.computerIdText;
        deviceIdCaption = t.computerIdLabel;
        ElideDeviceIdLabel();
    }
    // Copying is possible only when the full identity is known. The label may show a shortened
    // form of it.
    copyIdButton->setEnabled(!presentation.fullComputerId.empty());
    // While the copy feedback is active, a refresh keeps the "copied" text instead of resetting
    // the button.
    copyIdButton->setText(Text(copyFeedbackActive ? t.copied : t.copy));
    const QString description = Text(t.copy + " " + t.computerIdLabel);
    copyIdButton->setAccessibleName(description);
    copyIdButton->setToolTip(description);
}

// When the caption fits, it stays whole and the identity is elided in the middle into the width
// left over. Otherwise the whole line is elided at the right. For example, 200 px available with a
// 60 px caption leaves 140 px for the identity. The tooltip and the accessible name always carry
// the full text.
void DesktopMainWindow::ElideDeviceIdLabel() {
    if (deviceIdLabel == nullptr) return;
    const QString caption = Text(deviceIdCaption) + QStringLiteral(": ");
    const QString identity = Text(deviceIdText);
    const QString full = caption + identity;
    const QFontMetrics metrics(deviceIdLabel->font());
    // Clamped at zero, so a label with no room yet never passes a negative width to elidedText.
    const int available = std::max(deviceIdLabel->contentsRect().width(), 0);
    const int captionWidth = metrics.horizontalAdvance(caption);
    if (captionWidth < available) {
        deviceIdLabel->setText(caption + metrics.elidedText(identity, Qt::ElideMiddle, available - captionWidth));
    } else {
        deviceIdLabel->setText(metrics.elidedText(full, Qt::ElideRight, available));
    }
    deviceIdLabel->setToolTip(full);
    deviceIdLabel->setAccessibleName(full);
}

// Only the title bar and its two labels are handled here; events for every other object go to the
// base class. Mouse events are turned into kinds, and PlanTitleBarDrag decides from the kind and
// the current dragging state whether to capture an offset, move the window or consume the event.
bool DesktopMainWindow::eventFilter(QObject* watched, QEvent* event) {
    const bool titleBarObject = watched == titleBar || watched == titleLogoLabel || watched == titleLabel;
    if (!titleBarObject) return QMainWindow::eventFilter(watched, event);
    int32_t kind = kTitleBarOtherEvent;
    // Events that are not mouse events keep kTitleBarOtherEvent.
    const auto* mouse = dynamic_cast<QMouseEvent*>(event);
    if (mouse != nullptr) {
        const bool left = mouse->button() == Qt::LeftButton;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                kind = left ? kTitleBarLeftPress : kTitleBarOtherEvent;
                break;
            case QEvent::MouseMove:
                // A move counts as a drag only while the left button is held.
                kind = (mouse->buttons() & Qt::LeftButton) != 0 ? kTitleBarLeftMove : kTitleBarOtherEvent;
                break;
            case QEvent::MouseButtonRelease:
                // A release of any button, not only the left one, is reported as a release.
                kind = kTitleBarRelease;
                break;
            case QEvent::MouseButtonDblClick:
                kind = left ? kTitleBarLeftDoubleClick : kTitleBarOtherEvent;
                break;
            default:
                break;
        }
    }
    const TitleBarDragPlan plan = PlanTitleBarDrag(true, dragging, kind);
    dragging = plan.dragging;
    // The offset runs from the frame's top-left corner to the cursor, so moving keeps the cursor
    // on the same spot of the bar. Pressing at (500,300) with the frame at (400,280) gives
    // (100,20); a cursor at (600,350) then moves the frame to (500,330).
    if (plan.captureOffset) dragOffset = mouse->globalPos() - frameGeometry().topLeft();
    if (plan.move) move(mouse->globalPos() - dragOffset);
    // A consumed event stops here. Otherwise the base class still sees it.
    return plan.consume ? true : QMainWindow::eventFilter(watched, event);
}

// Hidden to the tray or minimized, the Home page is out of sight without becoming invisible itself:
// its open pause choices are closed as at a page change.
void DesktopMainWindow::hideEvent(QHideEvent* event) {
    // Runs before the base class handles the hide, for a hide to the notification area and for a
    // minimize alike.
    ClosePauseChoices();
    QMainWindow::hideEvent(event);
}

void DesktopMainWindow::closeEvent(QCloseEvent* event) {
    // PlanCloseWindow picks the steps from whether the window was started and whether the shell
    // runs, and they run in order. kCloseAccept ends the close, replanning the timers first when
    // the plan says so. After every other step, PlanCloseAfterStep checks the shell again: if it
    // returns steps, the timers and visibility are replanned and the close is accepted at once.
    Guarded("close", [this, event] {
        const WindowHidePlan plan = PlanCloseWindow(started, ShellRuns());
        for (int32_t step : plan.steps) {
            switch (step) {
                case kCloseAccept:
                    if (plan.value == kCloseAcceptReplanning) {
                        PlanTimers();
                        SyncVisibility();
                    }
                    event->accept();
                    return;
                case kCloseTellShellHidden:
                    // The shell is told the window is hidden.
                    shell->SetMainWindowVisible(false);
                    break;
                case kCloseHide:
                    hide();
                    break;
                case kCloseIgnoreEvent:
                    event->ignore();
                    break;
                case kCloseEmitRequested:
                    // Passes the close on to whoever listens, instead of acting on it here.
                    emit WindowCloseRequested();
                    break;
            }
            const WindowHidePlan after = PlanCloseAfterStep(ShellRuns());
            if (!after.steps.empty()) {
                PlanTimers();
                SyncVisibility();
                event->accept();
                return;
            }
        }
    });
}

void DesktopMainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The layout is activated at once so that the device-identity label has its new width before
    // it is re-elided.
    if (centralWidget() != nullptr && centralWidget()->layout() != nullptr) centralWidget()->layout()->activate();
    ElideDeviceIdLabel();
}

// False when there is no shell as well as when the shell has stopped.
bool DesktopMainWindow::ShellRuns() const { return shell != nullptr && shell->IsRunning(); }

}  // namespace qvsky::desktop
