// The desktop program's place in the notification area: the tray icon with its status badge and
// tooltip, its context menu, the block notification popup and the two timers that keep them in
// step with the shell. Every flow asks the tray plans which steps to take and re-checks between
// steps that the shell still runs. UI thread only; nothing thrown outside Start reaches the event
// loop.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/shell/shell_records.h"

class QAction;
class QMenu;
class QTimer;
class QWidget;

namespace qvsky::desktop {

class DesktopNotificationPopup;
class DesktopShellApplication;

class DesktopTrayController : public QObject {
    Q_OBJECT

public:
    // Makes the tray icon, a child of `parent`; null leaves the tray without one, so that it
    // cannot start.
    using TrayIconFactory = std::function<QSystemTrayIcon*(QObject* parent)>;

    // mainWindow (not owned, may be null) is shown, raised and activated by the tray and parents
    // the context menu; refreshMainWindow redraws its presentation (may be empty). An empty
    // makeTrayIcon makes the system's tray icon. Builds the objects, shows and connects nothing.
    DesktopTrayController(std::shared_ptr<DesktopShellApplication> shell, QWidget* mainWindow,
                          std::function<void()> refreshMainWindow, QObject* parent = nullptr,
                          TrayIconFactory makeTrayIcon = {});
    ~DesktopTrayController() override;
    DesktopTrayController(const DesktopTrayController&) = delete;
    DesktopTrayController& operator=(const DesktopTrayController&) = delete;

    // Once, after the main window started: connects, subscribes to the shell, shows the icon and
    // the first refresh. Throws std::runtime_error, after stopping again, when the shell does not
    // run, a subscription fails or the shell stops meanwhile.
    void Start();
    // Idempotent: disconnects, unsubscribes, hides icon and popup and stops both timers.
    void Stop();
    // The "Open" flow; the single-instance activation request runs it too.
    void ShowMainWindow();

public slots:
    void OnRefreshTimer();
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void OnPopupPreviousRequested();
    void OnPopupNextRequested();
    void OnPopupDetailsRequested();
    void OnPopupCloseRequested();
    void OnPopupCloseAllRequested();
    void OnPopupHoverStarted();
    void OnPopupHoverEnded();
    void OnPopupAutoHideTimeout();

private:
    bool IsRunning() const;
    // Re-reads whether the shell runs; when it no longer does, synchronises the tray (which hides
    // it) and answers false, and the caller drops its remaining steps.
    bool ShutdownCheck();
    bool IsCurrent(uint64_t expectedGeneration) const;

    void ConnectUi(uint64_t expectedGeneration);
    void DisconnectUi();
    void ConnectTimers(uint64_t expectedGeneration);
    void SubscribeToShell(uint64_t expectedGeneration);
    void RunStartupSteps();

    void RefreshTick();
    void RefreshFromShell(bool pollRecentBlocks, bool forcePopup);
    void ApplyPresentation(bool updatePopup);
    bool ApplyTexts(const DesktopPresentation& presentation);
    bool PaintStatusIcon(const DesktopPresentation& presentation);
    void SyncTrayState();
    void RunTrayStep(int32_t step);
    void ApplyStoppedState();
    void ShowCurrentNotification();
    void ArmAutoHide();
    void StopAutoHideTimer();
    void HandlePopupHover(int32_t kind);
    void HandlePopupAction(int32_t action);
    void OpenMainWindow();
    void HandleActivation(int32_t activation);
    void ShowAndRaiseMainWindow();

    std::shared_ptr<DesktopShellApplication> shell;
    QPointer<QWidget> mainWindow;
    std::function<void()> refreshMainWindow;
    QSystemTrayIcon* trayIcon = nullptr;
    QPointer<QMenu> menu;
    QAction* openAction = nullptr;
    QTimer* refreshTimer = nullptr;
    QTimer* autoHideTimer = nullptr;
    QMetaObject::Connection openActionConnection;
    QMetaObject::Connection trayActivatedConnection;
    QMetaObject::Connection popupPreviousConnection;
    QMetaObject::Connection popupNextConnection;
    QMetaObject::Connection popupDetailsConnection;
    QMetaObject::Connection popupHoverStartedConnection;
    QMetaObject::Connection popupHoverEndedConnection;
    QMetaObject::Connection popupCloseConnection;
    QMetaObject::Connection popupCloseAllConnection;
    QMetaObject::Connection refreshTimerConnection;
    QMetaObject::Connection autoHideTimerConnection;
    DesktopNotificationPopup* popup = nullptr;
    uint64_t stateToken = 0;
    uint64_t notificationToken = 0;
    uint64_t generation = 0;
    bool started = false;
};

}  // namespace qvsky::desktop
