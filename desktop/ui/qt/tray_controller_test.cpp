// The tray against the shell application and the fake agent registered and started as the service
// "QVSkyAPI", with a plain widget standing in for the main window. Under Xvfb no tray host exists,
// so the icon is read from its pixmap, never from the screen.
#include "desktop/ui/qt/tray_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/shell/agent_client_service_test.h"
#include "desktop/shell/shell_application.h"
#include "desktop/texts/ui_texts.h"
#include "desktop/ui/qt/notification_popup.h"
#include "desktop/ui/qt/qt_test_application.h"

namespace qvsky::desktop {
namespace {

using agent_contract::test::AgentServiceTest;
using agent_contract::test::Eventually;
using testing::GrabWhenDrawn;
using testing::ProcessEventsFor;
using testing::SaveScreenshot;
using testing::TakeQtWarnings;

constexpr char kEnglishState[] = R"({"status": {"protectionState": 1, "agentRunning": true,
    "enforcementAvailable": true, "statusText": "Protected"},
    "configuration": {"languageCode": "en_GB", "showBlockNotifications": true}})";

// Three blocks once the desktop has made its start's requests; the test keeps asking for the status
// until the service has counted enough of them.
constexpr char kThreeBlocks[] =
    "await 8\n"
    "+50 block 203.0.113.1 first.example.test Domain SE\n"
    "block 203.0.113.2 second.example.test Domain DE\n"
    "block 203.0.113.3 third.example.test IP FI\n";

DesktopNotificationPopup* FindPopup() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* popup = qobject_cast<DesktopNotificationPopup*>(widget)) {
            return popup;
        }
    }
    return nullptr;
}

QString Counter(const QWidget& popup) {
    for (QLabel* label : popup.findChildren<QLabel*>()) {
        if (label->text().contains(QLatin1Char('/'))) {
            return label->text();
        }
    }
    return {};
}

QPushButton* Button(const QWidget& popup, const QString& textOrName) {
    for (QPushButton* button : popup.findChildren<QPushButton*>()) {
        if (button->text() == textOrName || button->accessibleName() == textOrName) {
            return button;
        }
    }
    return nullptr;
}

// Processes events until the condition holds, at most for 10 seconds.
bool PumpUntil(const std::function<bool()>& condition) {
    const QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        ProcessEventsFor(20);
    }
    return true;
}

class TrayControllerTest : public AgentServiceTest {
protected:
    void SetUp() override {
        AgentServiceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        TakeQtWarnings();
        shell = std::make_shared<DesktopShellApplication>(L"");
        shell->Start();
        ASSERT_TRUE(Eventually([&] { return shell->IsAgentConnected(); }));
        window = std::make_unique<QWidget>();
        window->resize(320, 200);
    }

    void TearDown() override {
        tray.reset();
        if (shell != nullptr) {
            shell->Stop();
        }
        shell.reset();
        window.reset();
        AgentServiceTest::TearDown();
        EXPECT_EQ(TakeQtWarnings(), QStringList());
    }

    std::string StateFile() override { return kEnglishState; }
    std::string ScriptFile() override { return kThreeBlocks; }

    void MakeTray(DesktopTrayController::TrayIconFactory factory = {}) {
        tray = std::make_unique<DesktopTrayController>(
            shell, window.get(),
            [this] {
                ++windowRefreshes;
                if (windowRefreshFails) {
                    throw std::runtime_error("window refresh failed");
                }
            },
            nullptr, std::move(factory));
    }

    // Starts the tray and asks for the status until the three blocks reached the popup.
    void StartAndAwaitThreeBlocks() {
        MakeTray();
        tray->Start();
        popup = FindPopup();
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(PumpUntil([&] {
            shell->RefreshStatus();
            ProcessEventsFor(50);
            return popup->isVisible() && Counter(*popup) == QStringLiteral("3/3");
        })) << "counter "
            << Counter(*popup).toStdString() << ", queued " << shell->GetCurrentNotification().count << ", popup "
            << (popup->isVisible() ? "shown" : "hidden");
    }

    QSystemTrayIcon* Icon() const { return tray->findChild<QSystemTrayIcon*>(); }

    // The refresh timer repeats, the auto-hide timer fires once.
    QTimer* Timer(bool singleShot) const {
        for (QTimer* timer : tray->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (timer->isSingleShot() == singleShot) {
                return timer;
            }
        }
        return nullptr;
    }

    std::shared_ptr<DesktopShellApplication> shell;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<DesktopTrayController> tray;
    DesktopNotificationPopup* popup = nullptr;
    int windowRefreshes = 0;
    bool windowRefreshFails = false;
};

TEST_F(TrayControllerTest, ThreeBlocksShowTheNewestAndAutoHideWaitsWhileHovered) {
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitThreeBlocks());
    EXPECT_TRUE(Icon()->isVisible());
    EXPECT_TRUE(Timer(false)->isActive());
    EXPECT_EQ(Timer(false)->interval(), 3000);
    EXPECT_TRUE(Button(*popup, QStringLiteral("<"))->isEnabled());
    EXPECT_FALSE(Button(*popup, QStringLiteral(">"))->isEnabled());
    SaveScreenshot(GrabWhenDrawn(*popup, [](const QImage& image) { return !image.isNull(); }),
                   QStringLiteral("tray_popup_three_blocks"));

    // A status refresh reapplies the popup's fixed texts, which include the counter's placeholder.
    shell->RefreshStatus();
    ProcessEventsFor(100);
    EXPECT_EQ(Counter(*popup), QStringLiteral("3/3"));

    QTimer* autoHide = Timer(true);
    ASSERT_NE(autoHide, nullptr);
    EXPECT_TRUE(autoHide->isActive());
    EXPECT_EQ(autoHide->interval(), 5000);

    ProcessEventsFor(600);
    const int remainingBeforeHover = autoHide->remainingTime();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(popup, &enter);
    EXPECT_FALSE(autoHide->isActive()) << "hovering holds the popup";
    ProcessEventsFor(50);
    EXPECT_FALSE(autoHide->isActive());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(popup, &leave);
    EXPECT_TRUE(autoHide->isActive()) << "leaving restarts the full duration";
    EXPECT_EQ(autoHide->interval(), 5000);
    EXPECT_GT(autoHide->remainingTime(), remainingBeforeHover);

    // The 5000 ms elapse: the shown block is dismissed and the one before it shown at once.
    ASSERT_TRUE(QMetaObject::invokeMethod(autoHide, "timeout"));
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(Counter(*popup), QStringLiteral("2/2"));
    EXPECT_TRUE(autoHide->isActive());
    EXPECT_EQ(shell->GetCurrentNotification().targetText, "second.example.test");

    // Paging moves the cursor without dismissing anything.
    Button(*popup, QStringLiteral("<"))->click();
    EXPECT_EQ(Counter(*popup), QStringLiteral("1/2"));
    EXPECT_FALSE(Button(*popup, QStringLiteral("<"))->isEnabled());
    EXPECT_TRUE(Button(*popup, QStringLiteral(">"))->isEnabled());

    Button(*popup, QStringLiteral("Close All"))->click();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(autoHide->isActive());
    EXPECT_FALSE(shell->GetCurrentNotification().hasNotification);
    EXPECT_EQ(windowRefreshes, 0);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(TrayControllerTest, ViewDetailsOpensTheBlocksPageOfTheRestoredWindow) {
    window->showMinimized();
    ProcessEventsFor(100);
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitThreeBlocks());
    ASSERT_EQ(shell->GetSelectedPage(), 0);

    Button(*popup, QStringLiteral("View Details"))->click();
    EXPECT_EQ(shell->GetSelectedPage(), 2);
    EXPECT_EQ(windowRefreshes, 1);
    EXPECT_TRUE(shell->IsMainWindowVisible());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    // The shown block is dismissed and the popup redrawn with the rest.
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(Counter(*popup), QStringLiteral("2/2"));

    Button(*popup, QStringLiteral("Dismiss notification"))->click();
    EXPECT_EQ(Counter(*popup), QStringLiteral("1/1"));
}

TEST_F(TrayControllerTest, MenuAndPopupFollowTheLanguage) {
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitThreeBlocks());
    ASSERT_NE(Icon()->contextMenu(), nullptr);
    QAction* open = Icon()->contextMenu()->actions().value(0);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("Open"));

    ASSERT_TRUE(shell->SelectLanguage(0));
    EXPECT_TRUE(PumpUntil([&] { return open->text() == QString::fromUtf8("\xC3\x96ppna"); }))
        << open->text().toStdString();
    const NotificationPopupTexts& swedish = GetNotificationPopupTexts("sv_SE");
    EXPECT_NE(Button(*popup, QString::fromStdString(swedish.closeAll)), nullptr);
    EXPECT_NE(Button(*popup, QString::fromStdString(swedish.viewDetails)), nullptr);
    EXPECT_EQ(Counter(*popup), QStringLiteral("3/3"));
    SaveScreenshot(GrabWhenDrawn(*popup, [](const QImage& image) { return !image.isNull(); }),
                   QStringLiteral("tray_popup_swedish"));
}

// The window's refresh throws inside "View Details": a warning line, and the tray goes on working.
TEST_F(TrayControllerTest, AnExceptionInAnActionBecomesAWarning) {
    windowRefreshFails = true;
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitThreeBlocks());
    Button(*popup, QStringLiteral("View Details"))->click();
    EXPECT_EQ(TakeQtWarnings(), QStringList{QStringLiteral("Desktop tray popup action failed: window refresh failed")});
    EXPECT_EQ(shell->GetSelectedPage(), 2);
    EXPECT_EQ(shell->GetCurrentNotification().count, 3) << "the action's later steps were dropped";

    tray->ShowMainWindow();
    EXPECT_TRUE(window->isVisible());
}

// Single and double clicks open the window; the context menu and the middle button do not.
TEST_F(TrayControllerTest, IconActivation) {
    MakeTray();
    tray->Start();
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        bool opens;
    } cases[] = {{QSystemTrayIcon::Context, false},
                 {QSystemTrayIcon::MiddleClick, false},
                 {QSystemTrayIcon::Unknown, false},
                 {QSystemTrayIcon::Trigger, true},
                 {QSystemTrayIcon::DoubleClick, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        window->hide();
        shell->SetMainWindowVisible(false);
        emit Icon()->activated(c.reason);
        EXPECT_EQ(window->isVisible(), c.opens);
        EXPECT_EQ(shell->IsMainWindowVisible(), c.opens);
    }
}

TEST_F(TrayControllerTest, StartFailuresLeaveTheIconHidden) {
    // Without an icon, and without a main window to parent the menu.
    tray = std::make_unique<DesktopTrayController>(shell, nullptr, nullptr, nullptr,
                                                   [](QObject*) -> QSystemTrayIcon* { return nullptr; });
    try {
        tray->Start();
        ADD_FAILURE() << "a tray without an icon started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Desktop tray requires a running shell before startup");
    }

    MakeTray();
    tray->Start();
    tray->Start();  // no effect
    EXPECT_TRUE(Icon()->isVisible());
    tray->Stop();
    EXPECT_FALSE(Icon()->isVisible());

    shell->Stop();
    MakeTray();
    try {
        tray->Start();
        ADD_FAILURE() << "the tray started on a stopped shell";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Desktop tray requires a running shell before startup");
    }
    EXPECT_FALSE(Icon()->isVisible());

    // With no main window to parent it, the menu goes with the tray.
    tray = std::make_unique<DesktopTrayController>(shell, nullptr, nullptr);
    const QPointer<QMenu> menu = Icon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    tray.reset();
    EXPECT_EQ(menu, nullptr);
}

// After Stop neither the popup's buttons nor a queued shell notification reach the shell.
TEST_F(TrayControllerTest, NothingActsAfterStop) {
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitThreeBlocks());
    tray->Stop();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(Icon()->isVisible());
    EXPECT_FALSE(Timer(false)->isActive());
    EXPECT_FALSE(Timer(true)->isActive());

    Button(*popup, QStringLiteral("Close All"))->click();
    emit Icon()->activated(QSystemTrayIcon::Trigger);
    shell->RefreshStatus();
    ProcessEventsFor(200);
    EXPECT_EQ(shell->GetCurrentNotification().count, 3);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(Icon()->isVisible());

    // A new start shows the icon again, and the queue as it stands once something changes.
    tray->Start();
    EXPECT_TRUE(Icon()->isVisible());
    tray->ShowMainWindow();
    EXPECT_TRUE(window->isVisible());
}

// The shell stops between two polls: the next tick hides icon and popup and stops both timers; an
// open request then shows nothing.
TEST_F(TrayControllerTest, ShellStopHidesTheTray) {
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitThreeBlocks());
    shell->Stop();
    tray->OnRefreshTimer();
    EXPECT_FALSE(Icon()->isVisible());
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(Timer(false)->isActive());
    EXPECT_FALSE(Timer(true)->isActive());

    tray->ShowMainWindow();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(Icon()->isVisible());
}

struct BadgeCase {
    const char* name;
    int protectionState;
    const char* colour;
    const char* toolTip;
};

class TrayBadgeTest : public TrayControllerTest, public ::testing::WithParamInterface<BadgeCase> {
protected:
    std::string StateFile() override {
        return R"({"status": {"protectionState": )" + std::to_string(GetParam().protectionState) +
               R"(, "agentRunning": true, "enforcementAvailable": true}})";
    }
    std::string ScriptFile() override { return ""; }
};

// The badge's centre has the tone's colour; the ring and the logo around it are not looked at.
TEST_P(TrayBadgeTest, ColourPerTone) {
    MakeTray();
    tray->Start();
    const QImage image = Icon()->icon().pixmap(32, 32).toImage();
    ASSERT_EQ(image.size(), QSize(32, 32));
    SaveScreenshot(image, QStringLiteral("tray_icon_") + QString::fromLatin1(GetParam().name));
    EXPECT_EQ(image.pixelColor(25, 25).name(), QString::fromLatin1(GetParam().colour));
    EXPECT_EQ(image.pixelColor(25, 25).alpha(), 255);
    EXPECT_EQ(Icon()->toolTip(), QString::fromUtf8(GetParam().toolTip));
}

INSTANTIATE_TEST_SUITE_P(
    Tones, TrayBadgeTest,
    ::testing::Values(BadgeCase{"Good", 1, "#4ade80", "QV Skyrampart \xE2\x80\x94 Protected"},
                      BadgeCase{"Attention", 6, "#fbbf24", "QV Skyrampart \xE2\x80\x94 Paused"},
                      BadgeCase{"Problem", 2, "#f87171", "QV Skyrampart \xE2\x80\x94 Not Protected"}),
    [](const ::testing::TestParamInfo<BadgeCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::desktop
