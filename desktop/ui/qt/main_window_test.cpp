// The main window against the fake agent run as the service "QVSkyAPI": each page in both languages
// as the screen shows it and as a screen reader finds it, and the flows of its timers, keys,
// buttons and pause choices.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QLabel>
#include <QMouseEvent>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/texts/ui_texts.h"
#include "desktop/ui/qt/main_window_test_support.h"
#include "desktop/ui/qt/qt_text.h"

namespace qvsky::desktop::testing {
namespace {

// Drawn: more than a handful of colours, and the accent colour #e5c738 somewhere.
bool ShowsAccentColour(const QImage& image) {
    const QRgb accent = qRgb(0xe5, 0xc7, 0x38);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if ((image.pixel(x, y) & 0xffffff) == (accent & 0xffffff)) return true;
        }
    }
    return false;
}

bool NotBlank(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            colours.insert(image.pixel(x, y));
            if (colours.size() > 16) return true;
        }
    }
    return false;
}

QAccessibleInterface* FindNamed(QWidget& window, QAccessible::Role role, const QString& name) {
    return FindAccessible(QAccessible::queryAccessibleInterface(&window), [&](QAccessibleInterface* item) {
        return item->role() == role && item->text(QAccessible::Name) == name;
    });
}

// Makes the window the active one, as the keyboard needs it (there is no window manager on the
// test's X server to do it).
void Activate(QWidget& window) {
    QApplication::setActiveWindow(&window);
    static_cast<void>(QTest::qWaitForWindowActive(&window, 2000));
}

class MainWindowTest : public MainWindowServiceTest {};

// Runs `action` once, at the first event of `type` that reaches `watched`.
class OnFirstEvent : public QObject {
public:
    OnFirstEvent(QObject& watched, QEvent::Type type, std::function<void()> action)
        : type_(type), action_(std::move(action)) {
        watched.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == type_ && action_) std::exchange(action_, nullptr)();
        return QObject::eventFilter(watched, event);
    }

private:
    QEvent::Type type_;
    std::function<void()> action_;
};

// Each page in turn, English and then Swedish: what the screen shows and what a screen reader finds.
TEST_F(MainWindowTest, PagesInBothLanguages) {
    const char* const panes[] = {"main dashboard", "settings", "activity", "about"};
    for (const char* language : {"en_GB", "sv_SE"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "sv_SE") {
            QTest::mouseClick(&access_->SwedishButton(), Qt::LeftButton);
            ASSERT_TRUE(WaitFor([&] {
                return PageText(0, "protectionTitle") == Text(GetMainWindowTexts(language).protectionStatusTitle);
            }));
        }
        const MainWindowTexts& texts = GetMainWindowTexts(language);
        const std::vector<NavigationRow>& rows = GetNavigationRows(language);
        EXPECT_EQ(access_->SwedishButton().isChecked(), std::string(language) == "sv_SE");
        EXPECT_NE(access_->SwedishButton().isChecked(), access_->EnglishButton().isChecked());
        EXPECT_EQ(window_->windowTitle(), Text(texts.productName));
        for (int page = 0; page < 4; ++page) {
            SCOPED_TRACE(panes[page]);
            QTest::mouseClick(&access_->NavigationButton(page), Qt::LeftButton);
            ASSERT_TRUE(WaitFor([&] { return access_->CurrentPage() == page; }));
            EXPECT_EQ(shell_->GetSelectedPage(), page);
            EXPECT_EQ(access_->NavigationButton(page).text(), Text(rows[page].title));
            ProcessEventsFor(300);  // the stack's switch and the relayout reach the X server
            const QImage image =
                GrabWhenDrawn(*window_, [](const QImage& shot) { return NotBlank(shot) && ShowsAccentColour(shot); });
            SaveScreenshot(image, QStringLiteral("main_window_%1_%2").arg(QString::fromLatin1(language)).arg(page));
            EXPECT_TRUE(NotBlank(image));
            EXPECT_TRUE(ShowsAccentColour(image));
            EXPECT_NE(FindNamed(*window_, QAccessible::Pane, QString::fromLatin1(panes[page])), nullptr);
            EXPECT_NE(FindNamed(*window_, QAccessible::Button, Text(rows[page].title)), nullptr);
        }
        // Key texts of the pages: the status title, the Blocks title and a history row.
        EXPECT_EQ(PageText(0, "statusTitle"), Text(GetStatusTexts(language).protectedTitle));
        EXPECT_EQ(PageText(2, "historyTitle"), Text(texts.blockedConnectionsTitle));
        const QVariantList history = access_->Page(2).property("historyRows").toList();
        ASSERT_EQ(history.size(), 2);
        EXPECT_EQ(history[0].toMap()[QStringLiteral("address")].toString(), QStringLiteral("198.51.100.9"));
        EXPECT_EQ(history[0].toMap()[QStringLiteral("flagResourcePath")].toString(),
                  QStringLiteral("qrc:/images/flags/se.png"));
        QTest::mouseClick(&access_->NavigationButton(2), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return access_->CurrentPage() == 2; }));
        EXPECT_NE(FindNamed(*window_, QAccessible::Pane, Text(texts.blockedConnectionsTitle)), nullptr);
        EXPECT_NE(FindAccessible(QAccessible::queryAccessibleInterface(window_.get()),
                                 [](QAccessibleInterface* item) {
                                     return item->role() == QAccessible::ListItem &&
                                            item->text(QAccessible::Name).contains(QStringLiteral("bad.example.test"));
                                 }),
                  nullptr);
        QTest::mouseClick(&access_->NavigationButton(0), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return access_->CurrentPage() == 0; }));
        // The status title is no accessible object of its own: the dashboard's pane carries the
        // card's title, the page property the status.
        EXPECT_NE(FindNamed(*window_, QAccessible::Pane, Text(texts.protectionStatusTitle)), nullptr);
    }
    EXPECT_EQ(TakeQmlWarnings(), QStringList());
}

// Without a running shell the window does not start, and stays hidden and unconnected.
TEST(MainWindowStartTest, NeedsARunningShell) {
    for (const bool withShell : {false, true}) {
        SCOPED_TRACE(withShell ? "shell not started" : "no shell");
        auto shell = withShell ? std::make_shared<DesktopShellApplication>(L"") : nullptr;
        DesktopMainWindow window(shell);
        try {
            window.Start();
            ADD_FAILURE() << "Start did not throw";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Desktop main window requires a running shell before startup");
        }
        EXPECT_FALSE(window.isVisible());
        window.Stop();
    }
}

struct PolicyCase {
    const char* name;
    bool allowed;
    uint32_t maximum;
    bool indefinite;
    int32_t tone;
    int expectedMaximum;
    bool expectedIndefinite;
    const char* expectedTone;
};

// The dashboard's pause policy and tone: a maximum beyond the page's integer is clamped, a policy that
// forbids pausing offers nothing.
TEST_F(MainWindowTest, DashboardTakesThePolicyAndTone) {
    const PolicyCase cases[] = {
        {"Week", true, 604800, true, 1, 604800, true, "#4ade80"},
        {"LargestInteger", true, 2147483647u, false, 2, 2147483647, false, "#fbbf24"},
        {"BeyondTheInteger", true, 4294967295u, true, 3, 2147483647, true, "#f87171"},
        {"NotAllowed", false, 3600, true, 0, 0, false, "#d1d5db"},
        {"UnknownTone", true, 0, false, 9, 0, false, "#d1d5db"},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopPresentation presentation = shell_->GetPresentation();
        presentation.statusCard.protectionPauseAllowed = c.allowed;
        presentation.statusCard.protectionPauseMaxSeconds = c.maximum;
        presentation.statusCard.protectionPauseIndefiniteAllowed = c.indefinite;
        presentation.statusCard.tone = c.tone;
        window_->ApplyPresentation(presentation);
        EXPECT_EQ(access_->Page(0).property("protectionPauseMaxSeconds").toInt(), c.expectedMaximum);
        EXPECT_EQ(access_->Page(0).property("protectionPauseIndefiniteAllowed").toBool(), c.expectedIndefinite);
        EXPECT_EQ(access_->Page(0).property("toneColor").value<QColor>(), QColor(QString::fromLatin1(c.expectedTone)));
    }
}

// History rows pass their flag path as a resource address only when it is one.
TEST_F(MainWindowTest, FlagPathsOfHistoryRows) {
    DesktopPresentation presentation = shell_->GetPresentation();
    BlockHistoryRow row;
    row.address = "198.51.100.1";
    presentation.historyRows.assign(3, row);
    presentation.historyRows[0].flagResourcePath = ":/images/flags/se.png";
    presentation.historyRows[1].flagResourcePath = "";
    presentation.historyRows[2].flagResourcePath = "images/flags/se.png";
    window_->ApplyPresentation(presentation);
    const QVariantList rows = access_->Page(2).property("historyRows").toList();
    ASSERT_EQ(rows.size(), 3);
    const QString expected[] = {QStringLiteral("qrc:/images/flags/se.png"), QString(),
                                QStringLiteral("images/flags/se.png")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].toMap()[QStringLiteral("flagResourcePath")].toString(), expected[i]) << i;
    }
}

// A long Computer ID keeps the caption and loses its middle; a label too narrow for the caption
// shows the whole text cut at the right. The tool tip always holds the whole text.
TEST_F(MainWindowTest, ComputerIdElision) {
    DesktopPresentation presentation = shell_->GetPresentation();
    presentation.computerIdText = std::string(60, 'a') + "-tail";
    const QString caption = Text(GetMainWindowTexts("en_GB").computerIdLabel) + QStringLiteral(": ");
    const QString full = caption + Text(presentation.computerIdText);
    struct Case {
        const char* name;
        int width;
        bool captionKept;
    };
    for (const Case& c : {Case{"wide", 300, true}, Case{"narrow", 40, false}}) {
        SCOPED_TRACE(c.name);
        access_->DeviceIdLabel().setFixedWidth(c.width);
        ProcessEventsFor(50);
        window_->ApplyPresentation(presentation);
        const QString shown = access_->DeviceIdLabel().text();
        EXPECT_EQ(shown.startsWith(caption), c.captionKept) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_EQ(shown.endsWith(QStringLiteral("-tail")), c.captionKept) << shown.toStdString();
        EXPECT_EQ(access_->DeviceIdLabel().toolTip(), full);
    }
}

// The title bar's bottom line runs under the logo and the title as well as under the buttons.
TEST_F(MainWindowTest, TitleBarLineRunsAcrossTheWholeBar) {
    QWidget& bar = *access_->CloseButton().parentWidget();
    const int row = bar.mapTo(window_.get(), QPoint(0, bar.height() - 1)).y();
    const QImage image = GrabWhenDrawn(*window_, [](const QImage& shot) { return NotBlank(shot); });
    SaveScreenshot(image, QStringLiteral("main_window_title_bar"));
    const QRgb line = qRgb(0x25, 0x25, 0x25);
    QStringList other;
    for (int x = 0; x < image.width(); ++x) {
        if ((image.pixel(x, row) & 0xffffff) != (line & 0xffffff)) other.append(QString::number(x));
    }
    EXPECT_EQ(other, QStringList()) << "columns of row " << row << " that are not the line";
}

// The title bar moves the window with the left button only; a double click changes nothing.
TEST_F(MainWindowTest, TitleBarDrag) {
    struct Case {
        const char* name;
        Qt::MouseButton button;
        bool doubleClick;
        bool moves;
    };
    QWidget& title = *access_->CloseButton().parentWidget()->findChild<QLabel*>(QStringLiteral("desktopTitleBarTitle"));
    const auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint global) {
        QMouseEvent event(type, title.mapFromGlobal(global), global, button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&title, &event);
    };
    for (const Case& c :
         {Case{"left drag", Qt::LeftButton, false, true}, Case{"right drag", Qt::RightButton, false, false},
          Case{"double click", Qt::LeftButton, true, false}}) {
        SCOPED_TRACE(c.name);
        const QPoint before = window_->pos();
        const QPoint start = title.mapToGlobal(QPoint(10, 10));
        if (c.doubleClick) {
            send(QEvent::MouseButtonDblClick, c.button, c.button, start);
        } else {
            send(QEvent::MouseButtonPress, c.button, c.button, start);
            send(QEvent::MouseMove, Qt::NoButton, c.button, start + QPoint(30, 20));
            send(QEvent::MouseButtonRelease, c.button, Qt::NoButton, start + QPoint(30, 20));
        }
        ProcessEventsFor(50);
        EXPECT_EQ(window_->pos(), c.moves ? before + QPoint(30, 20) : before);
        EXPECT_FALSE(window_->isMaximized());
    }
}

// A settings action with the agent gone: the error box shows the classified text, never the raw
// one, and the window refreshes and stays usable.
TEST_F(MainWindowTest, FailedActionShowsTheErrorBox) {
    StopAgent();
    MessageBoxAnswerer answerer(QMessageBox::Ok);
    window_->OnNotificationsToggled(false);
    ProcessEventsFor(100);
    ASSERT_EQ(answerer.Texts().size(), 1);
    EXPECT_EQ(answerer.Texts()[0], Text(GetStatusTexts("en_GB").serviceCommunicationFailed));
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(access_->Started());
}

// "Copy support information" puts the agent's diagnostics on the clipboard and tells the About page,
// whose feedback serial moves on with every press (the page shows the feedback anew each time).
TEST_F(MainWindowTest, SupportInformationCopy) {
    const MainWindowTexts& texts = GetMainWindowTexts("en_GB");
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const int serial = access_->Page(3).property("supportFeedbackSerial").toInt();
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        window_->OnCopySupportInformationRequested();
        EXPECT_EQ(access_->Page(3).property("supportFeedbackSerial").toInt(), serial + press);
        EXPECT_EQ(PageText(3, "supportFeedbackText"), Text(texts.supportInformationCopied));
        EXPECT_TRUE(
            QGuiApplication::clipboard()->text().startsWith(QStringLiteral("QV Skyrampart Support Diagnostics")));
    }
}

struct TimerCase {
    bool refreshRuns;
    int refreshInterval;
    bool statusRuns;
};

struct ChannelCase {
    const char* name;
    bool channelUp;
    TimerCase pages[4];  // Home, Settings, Blocks, About
};

class MainWindowTimerTest : public MainWindowServiceTest, public ::testing::WithParamInterface<ChannelCase> {};

// While the event channel is up the window polls only on the Home page; while it is down it polls the
// status and refreshes fully, faster on the Blocks page.
TEST_P(MainWindowTimerTest, FollowTheChannelAndThePage) {
    if (!GetParam().channelUp) StopAgent();
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        const TimerCase& c = GetParam().pages[page];
        QTest::mouseClick(&access_->NavigationButton(page), Qt::LeftButton);
        window_->RefreshPresentation();
        ProcessEventsFor(50);
        EXPECT_EQ(access_->RefreshTimer().isActive(), c.refreshRuns);
        if (c.refreshRuns) {
            EXPECT_EQ(access_->RefreshTimer().interval(), c.refreshInterval);
        }
        EXPECT_EQ(access_->StatusTimer().isActive(), c.statusRuns);
        if (c.statusRuns) {
            EXPECT_EQ(access_->StatusTimer().interval(), 5000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, MainWindowTimerTest,
    ::testing::ValuesIn(std::vector<ChannelCase>{
        {"Up", true, {{true, 300000, false}, {false, 0, false}, {false, 0, false}, {false, 0, false}}},
        {"Down", false, {{true, 10000, true}, {true, 10000, true}, {true, 5000, true}, {true, 10000, true}}},
    }),
    [](const ::testing::TestParamInfo<ChannelCase>& param) { return std::string(param.param.name); });

// The close button and Esc hide the window to the notification area; the program and the shell go on.
TEST_F(MainWindowTest, CloseAndEscapeHideTheWindow) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Esc" : "close button");
        QSignalSpy closeRequests(window_.get(), &DesktopMainWindow::WindowCloseRequested);
        if (escape) {
            Activate(*window_);
            QTest::keyClick(window_.get(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(&access_->CloseButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(WaitFor([&] { return !window_->isVisible(); }));
        EXPECT_EQ(closeRequests.count(), 1);
        EXPECT_FALSE(shell_->IsMainWindowVisible());
        EXPECT_TRUE(shell_->IsRunning());
        EXPECT_TRUE(access_->Started());
        // The tray shows it again through the shell's flag; the next refresh follows it.
        shell_->SetMainWindowVisible(true);
        window_->RefreshPresentation();
        ASSERT_TRUE(WaitFor([&] { return window_->isVisible(); }));
        ShowAndSettle(*window_);
    }
}

// The Home page's pause choices close when the user goes to another page and come back closed.
// The choices close whenever the Home page goes out of sight: another page, or the window hidden to
// the tray.
TEST_F(MainWindowTest, PauseChoicesCloseWhenTheHomePageGoesOutOfSight) {
    const QString firstChoice = Text(GetMainWindowTexts("en_GB").pause15Minutes);
    const auto choiceShown = [&] {
        return FindAccessible(QAccessible::queryAccessibleInterface(window_.get()), [&](QAccessibleInterface* item) {
                   return item->role() == QAccessible::Button && item->text(QAccessible::Name) == firstChoice &&
                          !item->state().invisible;
               }) != nullptr;
    };
    const auto openChoices = [&] {
        Activate(*window_);
        QAccessibleInterface* pause = FindNamed(*window_, QAccessible::Button, Text(GetMainWindowTexts("en_GB").pause));
        ASSERT_NE(pause, nullptr);
        ASSERT_NE(pause->actionInterface(), nullptr);
        pause->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(WaitFor(choiceShown));
    };
    struct Case {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"AnotherPageAndBack",
         [&] {
             for (const Qt::Key key : {Qt::Key_2, Qt::Key_1}) {
                 QTest::keyClick(window_.get(), key, Qt::AltModifier);
                 const int page = key == Qt::Key_2 ? 1 : 0;
                 ASSERT_TRUE(WaitFor([&] { return access_->CurrentPage() == page; })) << page;
             }
         }},
        {"HiddenToTheTrayAndShownAgain",
         [&] {
             QTest::mouseClick(&access_->CloseButton(), Qt::LeftButton);
             ASSERT_TRUE(WaitFor([&] { return !window_->isVisible(); }));
             // The tray shows it again through the shell's flag.
             shell_->SetMainWindowVisible(true);
             window_->RefreshPresentation();
             ASSERT_TRUE(WaitFor([&] { return window_->isVisible(); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openChoices());
        ASSERT_NO_FATAL_FAILURE(c.leave());
        EXPECT_FALSE(access_->Page(0).property("pauseChoicesVisible").toBool());
        EXPECT_FALSE(choiceShown());
    }
}

// The shell stops while the window is being shown: the window hides again and polls nothing.
TEST_F(MainWindowTest, ShellStoppingWhileTheWindowShowsHidesIt) {
    QTest::mouseClick(&access_->CloseButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !window_->isVisible(); }));
    ASSERT_TRUE(access_->RefreshTimer().isActive());
    shell_->SetMainWindowVisible(true);
    const OnFirstEvent stopOnShow(*window_, QEvent::Show, [&] { shell_->Stop(); });
    access_->SyncVisibility();
    EXPECT_FALSE(shell_->IsRunning());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(access_->RefreshTimer().isActive());
    EXPECT_FALSE(access_->StatusTimer().isActive());
}

class MainWindowPageRequestTest : public MainWindowServiceTest, public ::testing::WithParamInterface<int> {};

// The shell stops while the window asks it for a page: the rest of the request is dropped, so the
// window stays on its page, hides and stops polling.
TEST_P(MainWindowPageRequestTest, ShellStoppingDropsTheRest) {
    // The page change reaches the shell's subscribers on this thread once the shell's own operation
    // is over; there the shell stops, as it does when the program shuts down.
    const auto armed = std::make_shared<std::atomic<bool>>(true);
    const std::thread::id uiThread = std::this_thread::get_id();
    ASSERT_NE(shell_->SubscribeStateChanges([this, armed, uiThread] {
        if (std::this_thread::get_id() == uiThread && armed->exchange(false)) shell_->Stop();
    }),
              0u);
    access_->NavigationButton(GetParam()).click();
    EXPECT_FALSE(armed->load());
    EXPECT_FALSE(shell_->IsRunning());
    EXPECT_EQ(access_->CurrentPage(), 0);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(access_->RefreshTimer().isActive());
    EXPECT_FALSE(access_->StatusTimer().isActive());
}

std::string PageName(const ::testing::TestParamInfo<int>& page) {
    const char* const names[] = {"Home", "Settings", "Blocks", "About"};
    return names[page.param];
}

INSTANTIATE_TEST_SUITE_P(Pages, MainWindowPageRequestTest, ::testing::Values(1, 2, 3), PageName);

// F5 with the agent gone: a refresh only queries, and a failed query is no error, so no message box
// opens. On Home and Blocks F5 applies the presentation again (a stale page text is replaced, the
// lost service shows); on Settings and About it does nothing.
TEST_F(MainWindowTest, F5PerPageWithTheAgentGone) {
    const QString protectedTitle = PageText(0, "statusTitle");
    StopAgent();
    // A new start period whose first single-shot refresh (after 100 ms) is over before the keys.
    window_->Stop();
    window_->Start();
    ShowAndSettle(*window_);
    Activate(*window_);
    MessageBoxAnswerer answerer(QMessageBox::Ok);
    const char* const titles[] = {"protectionTitle", "settingsTitle", "historyTitle", "aboutTitle"};
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        QTest::mouseClick(&access_->NavigationButton(page), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return access_->CurrentPage() == page; }));
        ProcessEventsFor(30);  // the refresh the shell's page change queues
        access_->Page(page).setProperty(titles[page], QStringLiteral("stale"));
        QTest::keyClick(window_.get(), Qt::Key_F5);
        const auto stale = [&] { return PageText(page, titles[page]) == QStringLiteral("stale"); };
        if (page == 1 || page == 3) {
            // Checked before the event loop runs again: the window's own refresh timer may rewrite
            // the page's texts at any later moment.
            EXPECT_TRUE(stale());
        } else {
            // The refresh asks the lost service first: on a loaded machine that takes a moment.
            EXPECT_TRUE(WaitFor([&] { return !stale(); }));
        }
        EXPECT_EQ(answerer.Texts(), QStringList());
        EXPECT_TRUE(window_->isVisible());
    }
    // What a failed refresh shows: the status unknown, and why.
    EXPECT_NE(PageText(0, "statusTitle"), protectedTitle);
    EXPECT_EQ(PageText(0, "statusTitle"), Text(GetStatusTexts("en_GB").unknown));
    EXPECT_EQ(PageText(0, "statusDetail"), Text(GetStatusTexts("en_GB").serviceCommunicationFailed));
    QTest::mouseClick(&access_->NavigationButton(0), Qt::LeftButton);
    ProcessEventsFor(300);
    SaveScreenshot(GrabFromScreen(*window_), QStringLiteral("main_window_agent_gone"));
    EXPECT_EQ(TakeQmlWarnings(), QStringList());
}

struct PauseCase {
    int seconds;
    QMessageBox::StandardButton answer;
    bool confirmationShown;
    // Expected local pause deadline afterwards: 0 none, -1 until resumed, 1 about now plus seconds.
    int outcome;
};

struct PolicyChoices {
    const char* name;
    bool indefiniteAllowed;
    std::vector<PauseCase> choices;
};

class MainWindowPauseTest : public MainWindowServiceTest, public ::testing::WithParamInterface<PolicyChoices> {
protected:
    // Pausing up to 3600 seconds; indefinitely as the case says.
    std::string StateFile() override {
        return std::string(R"({"status": {"protectionState": 1, "agentRunning": true, "enforcementAvailable": true,
                   "statusText": "Protected", "protectionPauseAllowed": true, "protectionPauseMaxSeconds": 3600,
                   "protectionPauseIndefiniteAllowed": )") +
               (GetParam().indefiniteAllowed ? "true" : "false") + "}}";
    }
};

// Pause requests outside the policy are dropped silently; "until resumed" asks first. Each choice
// starts from a resumed protection.
TEST_P(MainWindowPauseTest, PolicyAndConfirmation) {
    const auto deadline = [&] { return shell_->GetStatus().configuration.localProtectionPausedUntilUnixSeconds; };
    for (const PauseCase& c : GetParam().choices) {
        SCOPED_TRACE(c.seconds);
        MessageBoxAnswerer answerer(c.answer);
        const int64_t before = static_cast<int64_t>(std::time(nullptr));
        window_->OnProtectionPauseRequested(c.seconds);
        ProcessEventsFor(300);
        EXPECT_EQ(answerer.Texts().size(), c.confirmationShown ? 1 : 0);
        if (c.confirmationShown && !answerer.Texts().empty()) {
            EXPECT_EQ(answerer.Texts()[0], Text(GetMainWindowTexts("en_GB").pauseConfirmText));
        }
        switch (c.outcome) {
            case 0:
                EXPECT_EQ(deadline(), 0);
                break;
            case -1:
                EXPECT_TRUE(WaitFor([&] { return deadline() == -1; })) << deadline();
                break;
            default:
                EXPECT_TRUE(WaitFor([&] { return deadline() > 0; })) << deadline();
                EXPECT_GE(deadline(), before + c.seconds);
                EXPECT_LE(deadline(), before + c.seconds + 60);
                break;
        }
        window_->OnProtectionPauseRequested(0);
        EXPECT_TRUE(WaitFor([&] { return deadline() == 0; })) << deadline();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, MainWindowPauseTest,
    ::testing::ValuesIn(std::vector<PolicyChoices>{
        {"IndefiniteForbidden",
         false,
         {{900, QMessageBox::Yes, false, 1},
          {3600, QMessageBox::Yes, false, 1},
          {7200, QMessageBox::Yes, false, 0},
          {-1, QMessageBox::Yes, false, 0}}},
        {"IndefiniteAllowed", true, {{-1, QMessageBox::No, true, 0}, {-1, QMessageBox::Yes, true, -1}}},
    }),
    [](const ::testing::TestParamInfo<PolicyChoices>& param) { return std::string(param.param.name); });

// Stop cancels the pending reset of the copy button's feedback; the next start shows "Copy" again.
TEST_F(MainWindowTest, CopyFeedbackCancelledByStop) {
    const MainWindowTexts& texts = GetMainWindowTexts("en_GB");
    ASSERT_TRUE(access_->CopyButton().isEnabled());
    QTest::mouseClick(&access_->CopyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("device-0123456789abcdef"));
    EXPECT_EQ(access_->CopyButton().text(), Text(texts.copied));
    window_->Stop();
    EXPECT_FALSE(window_->isVisible());
    ProcessEventsFor(1700);
    EXPECT_EQ(access_->CopyButton().text(), Text(texts.copied));
    window_->Start();
    EXPECT_EQ(access_->CopyButton().text(), Text(texts.copy));
}

// A state change after Stop, and after the window is gone, reaches nothing.
TEST_F(MainWindowTest, StateChangeAfterStop) {
    window_->Stop();
    const QString title = PageText(0, "protectionTitle");
    ASSERT_TRUE(shell_->SelectLanguage(0));
    ASSERT_TRUE(WaitFor([&] { return shell_->GetPresentation().textCatalog.language == "sv_SE"; }));
    ProcessEventsFor(200);
    EXPECT_EQ(PageText(0, "protectionTitle"), title);
    EXPECT_TRUE(access_->EnglishButton().isChecked());
    EXPECT_FALSE(window_->isVisible());

    window_->Start();
    EXPECT_TRUE(access_->SwedishButton().isChecked());
    access_.reset();
    window_.reset();
    ASSERT_TRUE(shell_->SelectLanguage(1));
    ASSERT_TRUE(WaitFor([&] { return shell_->GetPresentation().textCatalog.language == "en_GB"; }));
    ProcessEventsFor(200);
}

}  // namespace
}  // namespace qvsky::desktop::testing
