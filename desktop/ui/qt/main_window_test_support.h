// What the main window's tests share: a look at the window's widgets and timers, the window over
// the real shell application against the fake agent run as the service "QVSkyAPI", and a helper
// that answers the window's modal message boxes.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickView>
#include <QStackedWidget>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/agent_client_service_test.h"
#include "desktop/shell/shell_application.h"
#include "desktop/ui/qt/main_window.h"
#include "desktop/ui/qt/qt_test_application.h"

namespace qvsky::desktop {

class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(DesktopMainWindow& window) : window_(window) {}

    QTimer& RefreshTimer() const { return *window_.refreshTimer; }
    QTimer& StatusTimer() const { return *window_.statusTimer; }
    QPushButton& NavigationButton(int page) const { return *window_.navButtons.at(page); }
    QPushButton& CopyButton() const { return *window_.copyIdButton; }
    QPushButton& SwedishButton() const { return *window_.swedishButton; }
    QPushButton& EnglishButton() const { return *window_.englishButton; }
    QPushButton& CloseButton() const { return *window_.closeButton; }
    QWidget& Header() const { return *window_.headerWidget; }
    QWidget& NavigationPanel() const { return *window_.navPanel; }
    QStackedWidget& PageStack() const { return *window_.pageStack; }
    QLabel& DeviceIdLabel() const { return *window_.deviceIdLabel; }
    bool Compact() const { return window_.compact; }
    bool Started() const { return window_.started; }
    int CurrentPage() const;
    QQuickItem& Page(int page) const;
    void SyncVisibility() const { window_.SyncVisibility(); }

private:
    DesktopMainWindow& window_;
};

namespace testing {

// The QML warnings and errors among the toolkit's messages since the last take (the X server's
// complaints about input focus, with no window manager to give it, are no fault of the pages).
QStringList TakeQmlWarnings();

// Answers every modal message box that opens while it lives with `button`, and keeps what they said.
class MessageBoxAnswerer {
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton button);
    const QStringList& Texts() const { return texts_; }

private:
    QTimer timer_;
    QStringList texts_;
};

// The fake agent as "QVSkyAPI", a started shell application over it and a started, shown window.
class MainWindowServiceTest : public agent_contract::test::AgentServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Protected, English, pausing up to 1800 seconds and never indefinitely, two blocks in the
    // history and a Computer ID.
    std::string StateFile() override;
    std::string ScriptFile() override { return ""; }

    // The service ends: the event channel goes down and every request fails.
    void StopAgent();
    // The root object's property of the page, as text.
    QString PageText(int page, const char* property) const;

    std::shared_ptr<DesktopShellApplication> shell_;
    std::unique_ptr<DesktopMainWindow> window_;
    std::unique_ptr<MainWindowTestAccess> access_;
};

}  // namespace testing
}  // namespace qvsky::desktop
