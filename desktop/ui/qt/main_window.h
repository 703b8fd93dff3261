// The desktop program's only window: a frameless, fixed-size window with its own title bar, a header,
// a navigation panel, a stack of four Qt Quick pages (Home, Settings, Blocks, About) and a footer with
// the version, the Computer ID and the language buttons. It shows the snapshots the shell builds,
// keeps them current (state changes, timers, refreshes after actions) and closes to the notification
// area instead of ending the program. Everything runs on the UI thread; no exception leaves a slot,
// a timer or a queued call.
#pragma once

#include <QMainWindow>
#include <QMetaObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/shell_records.h"
#include "desktop/ui/message_boxes.h"

class QCloseEvent;
class QEvent;
class QLabel;
class QPushButton;
class QQuickView;
class QResizeEvent;
class QShortcut;
class QStackedWidget;
class QTimer;

namespace qvsky::desktop {

class DesktopShellApplication;

class DesktopMainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Builds the whole widget tree and both timers; nothing is bound or connected until Start.
    // Throws std::runtime_error when a page cannot be hosted or its signal cannot be connected.
    explicit DesktopMainWindow(std::shared_ptr<DesktopShellApplication> shell, QWidget* parent = nullptr);
    ~DesktopMainWindow() override;

    // Throws "Desktop main window requires a running shell before startup", "Desktop main window
    // failed to subscribe to shell state changes", "Desktop main window startup interrupted by shell
    // shutdown", and the page binding errors.
    void Start();
    // Harmless when not started or called twice.
    void Stop();
    void SelectPage(int index);
    void ApplyPresentation(const DesktopPresentation& presentation);

signals:
    void WindowCloseRequested();

public slots:
    void RefreshPresentation();
    void OnProtectionPauseRequested(int seconds);
    void OnNotificationsToggled(bool checked);
    void OnLanguageIndexRequested(int index);
    void OnCopyDeviceIdentityClicked();
    void OnCopyBlockDetailsRequested(QString details);
    void OnCopySupportInformationRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window's tests look at its timers and widgets.
    friend class MainWindowTestAccess;

    enum class RefreshMode { kFull, kStatus };

    // The window as the shell's subscriber sees it from any thread: cleared under its lock before
    // the window goes, so that a call in progress either posts while the window still exists (the
    // toolkit drops the posted call with the window) or finds nothing.
    struct SubscriberLink {
        std::mutex lock;
        DesktopMainWindow* window = nullptr;
    };

    void BuildWindow();
    void BuildTitleBar(QWidget* root);
    void BuildBody(QWidget* root);
    void BuildFooter(QWidget* root);
    void BuildShortcuts();

    bool RefreshPresentation(bool force);
    bool RefreshFromAgentGuarded(RefreshMode mode, bool reapply, bool alert);
    void RequestPage(int index);
    void ManualRefresh();
    void SyncVisibility();
    void PlanTimers();
    void RefreshTick(uint64_t generation);
    void StatusTick(uint64_t generation);
    void ScheduleSingleShot(int delayMilliseconds, RefreshMode mode);
    bool RunAction(int32_t kind, const std::function<void(DesktopShellApplication&)>& operation);
    bool EnsureAdministrator();
    int ShowMessageBox(const MessageBoxDescriptor& descriptor);
    void StopAfterFailedStart();
    void DisconnectAll();
    void CloseToNotificationArea();

    void ApplyWindowTexts(const DesktopTextCatalog& catalog);
    void ApplyDashboard(const DesktopPresentation& presentation);
    void ApplySettings(const DesktopPresentation& presentation);
    void ApplyActivity(const DesktopPresentation& presentation);
    void ApplyAbout(const DesktopPresentation& presentation);
    void ApplyFooter(const DesktopPresentation& presentation);
    void ElideDeviceIdLabel();
    void ClosePauseChoices();

    bool ShellRuns() const;
    // The texts of the current language: the agent configuration's while the shell runs.
    std::string CurrentLanguage() const;
    // Runs `work` and writes the warning line for anything it throws: nothing leaves into the event
    // loop.
    void Guarded(const char* what, const std::function<void()>& work);
    // A deferred call that does nothing once the window was stopped or started again.
    std::function<void()> Deferred(const char* what, std::function<void()> work);

    std::shared_ptr<DesktopShellApplication> shell;
    std::shared_ptr<SubscriberLink> subscriberLink = std::make_shared<SubscriberLink>();

    QWidget* titleBar = nullptr;
    QLabel* titleLogoLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QPushButton* minimizeButton = nullptr;
    QPushButton* closeButton = nullptr;
    QWidget* headerWidget = nullptr;
    QLabel* headerLogoLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* deviceIdLabel = nullptr;
    QPushButton* copyIdButton = nullptr;
    QPushButton* swedishButton = nullptr;
    QPushButton* englishButton = nullptr;
    QWidget* navPanel = nullptr;
    std::vector<QPushButton*> navButtons;
    std::vector<QShortcut*> pageShortcuts;
    QShortcut* refreshShortcut = nullptr;
    QShortcut* closeShortcut = nullptr;
    QStackedWidget* pageStack = nullptr;
    QQuickView* dashboardView = nullptr;
    QQuickView* settingsView = nullptr;
    QQuickView* activityView = nullptr;
    QQuickView* aboutView = nullptr;
    QTimer* refreshTimer = nullptr;
    QTimer* statusTimer = nullptr;
    QMetaObject::Connection refreshTimerConnection;
    QMetaObject::Connection statusTimerConnection;
    std::vector<QMetaObject::Connection> navConnections;

    uint64_t stateSubscriptionToken = 0;
    uint64_t startGeneration = 0;
    uint64_t copyFeedbackGeneration = 0;
    bool copyFeedbackActive = false;
    std::string deviceIdText;
    std::string deviceIdCaption;
    int supportFeedbackSerial = 0;
    QPoint dragOffset;
    bool dragging = false;
    bool started = false;
    bool compact = false;
};

}  // namespace qvsky::desktop
