/*
 * Gives the main window's tests a fixture and small helpers. The fixture starts the fake agent
 * service, then a shell application connected to it, then a started and shown window, and takes
 * them down in the reverse order. MainWindowTestAccess reads the window's own members directly,
 * including the QML root object of each page. MessageBoxAnswerer polls every 20 ms for a visible
 * modal message box, records its text and closes it. TakeQmlWarnings filters the collected Qt
 * warnings down to the QML ones.
 */
#include "desktop/ui/qt/main_window_test_support.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QStackedWidget>

namespace qvsky::desktop {

int MainWindowTestAccess::CurrentPage() const { return window_.pageStack->currentIndex(); }

// The page index must be 0 to 3, in the order dashboard, settings, activity, about; it is not
// range-checked.
QQuickItem& MainWindowTestAccess::Page(int page) const {
    QQuickView* views[] = {window_.dashboardView, window_.settingsView, window_.activityView, window_.aboutView};
    return *views[page]->rootObject();
}

namespace testing {

// A warning counts as QML when it contains "qml" in any case, so both "QML" and a path ending in
// ".qml" match; every other warning is dropped from the result.
QStringList TakeQmlWarnings() {
    QStringList qml;
    for (const QString& warning : TakeQtWarnings()) {
        if (warning.contains(QStringLiteral("qml"), Qt::CaseInsensitive)) qml.append(warning);
    }
    return qml;
}

// Polling works even while a box's exec() blocks its caller, because the timer keeps firing in
// that nested event loop. A box that lacks the requested button is rejected, so it closes as
// cancelled. Texts accumulate in the order the boxes were seen.
MessageBoxAnswerer::MessageBoxAnswerer(QMessageBox::StandardButton button) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        texts_.append(box->text());
        if (QAbstractButton* answer = box->button(button)) {
            answer->click();
        } else {
            box->reject();
        }
    });
    timer_.start();
}

// The order matters: the service first, then a shell that must reach the agent, then the window
// over that shell, then the access object over the window.
void MainWindowServiceTest::SetUp() {
    // What earlier tests of the program left in the list is theirs.
    static_cast<void>(TakeQtWarnings());
    AgentServiceTest::SetUp();
    // A fatal failure in the base setup leaves no service, so no shell is started over it.
    if (HasFatalFailure()) return;
    shell_ = std::make_shared<DesktopShellApplication>(L"");
    shell_->Start();
    ASSERT_TRUE(shell_->IsRunning());
    ASSERT_TRUE(WaitFor([&] { return shell_->IsAgentConnected(); }));
    window_ = std::make_unique<DesktopMainWindow>(shell_);
    access_ = std::make_unique<MainWindowTestAccess>(*window_);
    window_->Start();
    ASSERT_TRUE(access_->Started());
    ASSERT_TRUE(WaitFor([&] { return window_->isVisible(); }));
    ShowAndSettle(*window_);
}

// The access object holds a reference to the window, so it goes first; the window stops before the
// shell it uses. The null checks cover a SetUp that returned early.
void MainWindowServiceTest::TearDown() {
    access_.reset();
    if (window_ != nullptr) window_->Stop();
    window_.reset();
    if (shell_ != nullptr) shell_->Stop();
    shell_.reset();
    AgentServiceTest::TearDown();
}

// The fake agent's state: the second block record has no hostname.
std::string MainWindowServiceTest::StateFile() {
    return R"({"status": {"protectionState": 1, "agentRunning": true, "enforcementAvailable": true,
               "statusText": "Protected", "agentVersion": "3.4.5", "deviceIdentity": "device-0123456789abcdef",
               "protectionPauseAllowed": true, "protectionPauseMaxSeconds": 1800,
               "protectionPauseIndefiniteAllowed": false},
               "configuration": {"languageCode": "en_GB", "showBlockNotifications": true},
               "statistics": {"knownThreatCount": 12, "fetchedAtUnixSeconds": 1700000000},
               "blockHistory": [{"unixTimestamp": 1700000000, "direction": 2, "address": "198.51.100.9",
                                 "hostname": "bad.example.test", "countryCode": "SE", "blockType": "Domain"},
                                {"unixTimestamp": 1690000000, "direction": 1, "address": "198.51.100.8",
                                 "countryCode": "DE", "blockType": "IP"}]})";
}

// Waiting for the shell to notice the disconnect lets later assertions see the disconnected state
// rather than race it.
void MainWindowServiceTest::StopAgent() {
    platform::ScopedServiceControlHandle service(control_);
    ASSERT_TRUE(StopService(service));
    ASSERT_TRUE(WaitFor([&] { return !shell_->IsAgentConnected(); }));
}

// A property the root object lacks yields an invalid QVariant, which becomes an empty string.
QString MainWindowServiceTest::PageText(int page, const char* property) const {
    return access_->Page(page).property(property).toString();
}

}  // namespace testing
}  // namespace qvsky::desktop
