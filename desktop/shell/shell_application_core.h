// The implementation behind the desktop's one shell object: owns the session, decides whether the
// shell runs, and keeps the user interface's own change subscribers, whom it tells outside its locks
// (several notifications of one kind during one of its operations reach each subscriber once).
// Subscribers may be called on the user-interface thread or on the agent client's event reader
// thread; they only post a call to their own thread.
//
// Lock order over the three layers: this operationMutex, the session's, the controller's, the
// controller's stateMutex. Registry mutexes are held only briefly, never across a session call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/shell/agent_client.h"
#include "desktop/shell/listener_registry.h"
#include "desktop/shell/operation_mutex.h"
#include "desktop/shell/shell_records.h"
#include "desktop/shell/shell_session.h"

namespace qvsky::desktop {

class DesktopShellApplicationCore {
public:
    static constexpr uint32_t kRecentBlockLimit = 50;
    static constexpr uint32_t kBlockHistoryLimit = 1000;

    // Throws std::invalid_argument for a null client. Contacts nothing.
    explicit DesktopShellApplicationCore(std::shared_ptr<agent_contract::IAgentClient> agentClient);
    ~DesktopShellApplicationCore();
    DesktopShellApplicationCore(const DesktopShellApplicationCore&) = delete;
    DesktopShellApplicationCore& operator=(const DesktopShellApplicationCore&) = delete;

    void Start();
    void Stop();
    bool IsRunning();
    DesktopShellStatus GetStatus();
    DesktopPresentation GetPresentation();
    bool IsProtectionEnabled();
    bool IsAgentConnected();
    bool PollAgent(bool suppressInitialBacklog, bool refreshRecentBlocks);
    void RefreshFromAgent();
    void RefreshStatus();
    std::string GetSupportInformation();
    NotificationPopupView GetCurrentNotification();
    void ShowNextNotification();
    void ShowPreviousNotification();
    void DismissCurrentNotification();
    void DismissAllNotifications();
    int GetSelectedPage();
    void SelectPage(int page);
    bool IsMainWindowVisible();
    void SetMainWindowVisible(bool visible);
    bool SelectLanguage(unsigned index);
    void SetNotificationsEnabled(bool enabled);
    void PauseProtection(int64_t deadlineUnixSeconds);
    uint64_t SubscribeStateChanges(ChangeListener listener);
    uint64_t SubscribeNotificationChanges(ChangeListener listener);
    void UnsubscribeStateChanges(uint64_t token);
    void UnsubscribeNotificationChanges(uint64_t token);

private:
    void OnSessionChange(GuardedRegistry target, uint64_t generation);
    void DispatchListeners(GuardedRegistry target, DispatchTicket ticket);
    void FlushPendingNotifications();
    // Run after a deferral mark: flushes it when no operation runs any more.
    void FlushIfNoOperationRuns();
    bool IsCurrentGeneration(uint64_t generation) const;
    // Runs read on the session while running, else answers notRunning; then the flush.
    template <class T, class Read>
    T Forward(T notRunning, Read read);
    template <class Read>
    void Forward(Read read);
    uint64_t Subscribe(GuardedRegistry target, ChangeListener listener);
    void Unsubscribe(GuardedRegistry target, uint64_t token);
    GuardedRegistry StateTarget() { return {stateListenersMutex, stateListeners}; }
    GuardedRegistry NotificationTarget() { return {notificationListenersMutex, notificationListeners}; }

    const std::shared_ptr<agent_contract::IAgentClient> agentClient;
    std::unique_ptr<DesktopShellSession> session;
    OperationMutex operationMutex;
    uint64_t sessionStateToken = 0;
    uint64_t sessionNotificationToken = 0;
    std::mutex stateListenersMutex;
    ListenerRegistry stateListeners;
    std::mutex notificationListenersMutex;
    ListenerRegistry notificationListeners;
    // Read without a lock on the notification path.
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> started{false};
};

}  // namespace qvsky::desktop
