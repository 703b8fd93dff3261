// Sits between the application core and the controller: owns the controller and what belongs to
// the desktop rather than the agent (the popup's notification queue, the selected page, whether the
// main window shows), builds what the window and the tray ask for, forwards the user's requests and
// passes the controller's notifications on to its own listeners.
//
// Lock order: operationMutex, then stateMutex, then a registry mutex; the last two are held only
// briefly and never across a controller call. Controller operations run with operationMutex alone.
// A controller notification raised during a session operation (mostly on the same thread) is
// deferred to that operation's end, as in the controller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/agent_client.h"
#include "desktop/shell/listener_registry.h"
#include "desktop/shell/notification_queue.h"
#include "desktop/shell/operation_mutex.h"
#include "desktop/shell/shell_controller.h"
#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

class DesktopShellSession {
public:
    // A null client makes the controller throw std::invalid_argument. Contacts nothing.
    explicit DesktopShellSession(std::shared_ptr<agent_contract::IAgentClient> agentClient);
    ~DesktopShellSession();
    DesktopShellSession(const DesktopShellSession&) = delete;
    DesktopShellSession& operator=(const DesktopShellSession&) = delete;

    void Start(uint32_t recentBlockLimit, uint32_t blockHistoryLimit);
    void Stop();
    // Feeds the queue from the controller; true when the popup must be redrawn.
    bool PollAgent(uint32_t limit, bool suppressInitialBacklog, bool refreshRecentBlocks);
    DesktopShellStatus GetStatus();
    DesktopPresentation GetPresentation();
    bool IsProtectionEnabled();
    bool IsAgentConnected();
    std::string GetSupportInformation();
    NotificationPopupView GetCurrentNotification();
    int GetSelectedPage();
    bool IsMainWindowVisible();
    void SelectPage(int page);
    void SetMainWindowVisible(bool visible);
    void DismissAllNotifications();
    void DismissCurrentNotification();
    void ShowNextNotification();
    void ShowPreviousNotification();
    // 0 Swedish, 1 English; false with nothing sent for any other index or while stopped.
    bool SelectLanguage(unsigned index);
    void SetNotificationsEnabled(bool enabled);
    void PauseProtection(int64_t deadlineUnixSeconds);
    void RefreshFromAgent(uint32_t recentBlockLimit, uint32_t blockHistoryLimit);
    void RefreshStatus();
    uint64_t SubscribeStateChanges(ChangeListener listener);
    uint64_t SubscribeNotificationChanges(ChangeListener listener);
    void UnsubscribeStateChanges(uint64_t token);
    void UnsubscribeNotificationChanges(uint64_t token);

private:
    bool IsCurrentGeneration(uint64_t generation);
    bool IsStarted();
    void OnControllerChange(GuardedRegistry target, uint64_t generation);
    void DispatchListeners(GuardedRegistry target, DispatchTicket ticket);
    void NotifyNotificationListeners();
    void FlushPendingNotifications();
    // Run after a deferral mark: flushes it when no operation runs any more.
    void FlushIfNoOperationRuns();
    // Runs op on the queue while started; tells the notification listeners when it changed anything.
    void RunQueueOperation(const std::function<bool(NotificationQueue&)>& op);
    void RunLocalChange(const std::function<bool()>& change);
    // Runs the controller operation with operationMutex held; false when the session was stopped.
    bool RunControllerOperation(const std::function<void()>& op);
    // The controller's status when the session was started before and after reading it.
    std::optional<DesktopShellStatus> FetchStatus();
    template <class T, class Read>
    T ReadFromController(T stopped, Read read);
    template <class Body>
    decltype(auto) RunOperation(Body&& body);
    GuardedRegistry StateTarget() { return {stateListenersMutex, stateListeners}; }
    GuardedRegistry NotificationTarget() { return {notificationListenersMutex, notificationListeners}; }

    DesktopShellController controller;
    NotificationQueue notificationQueue;
    OperationMutex operationMutex;
    std::mutex stateMutex;
    uint64_t controllerStateToken = 0;
    uint64_t controllerNotificationToken = 0;
    std::mutex stateListenersMutex;
    ListenerRegistry stateListeners;
    std::mutex notificationListenersMutex;
    ListenerRegistry notificationListeners;
    bool mainWindowVisible = true;
    int selectedPage = 0;
    uint64_t generation = 0;
    bool starting = false;
    bool started = false;
};

}  // namespace qvsky::desktop
