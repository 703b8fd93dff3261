// The desktop's only user of the agent client: keeps the cached agent state, applies agent events on
// the client's event reader thread, keeps the received block events the session has not taken yet,
// and tells its listeners of changes.
//
// Listeners never run under a controller lock. A notification raised while an operation runs (on
// any thread, the event thread included) only marks its table pending; the operation delivers it
// once when it ends, after releasing its locks; a mark made just after that end is flushed by the
// thread that made it, once it finds no operation running. The event thread never waits for
// operationMutex, it only try-locks it. Every delivery carries the run generation and the table's epoch, so nothing
// reaches a listener after a stop or a reset. Lock order: operationMutex, then stateMutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/agent_client.h"
#include "desktop/shell/listener_registry.h"
#include "desktop/shell/operation_mutex.h"
#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

class DesktopShellController {
public:
    static constexpr uint32_t kDefaultRecentBlockLimit = 50;
    static constexpr uint32_t kDefaultBlockHistoryLimit = 1000;

    // Throws std::invalid_argument for a null client. Contacts nothing.
    explicit DesktopShellController(std::shared_ptr<agent_contract::IAgentClient> agentClient);
    ~DesktopShellController();
    DesktopShellController(const DesktopShellController&) = delete;
    DesktopShellController& operator=(const DesktopShellController&) = delete;

    void Start(uint32_t recentBlockLimit, uint32_t blockHistoryLimit);
    void Stop();
    void RefreshFromAgent(uint32_t recentBlockLimit, uint32_t blockHistoryLimit);
    void RefreshStatus();
    void RefreshRecentBlocks(uint32_t limit);
    DesktopShellStatus GetStatus();
    std::vector<agent_contract::AgentEvent> TakePendingItems();
    bool IsAgentConnected();
    void SetLanguage(const std::string& language);
    void SetNotificationsEnabled(bool enabled);
    // A negative deadline means until resumed (-1); 0 resumes.
    void PauseProtection(int64_t deadlineUnixSeconds);
    std::string GetSupportInformation();
    uint64_t SubscribeStateChanges(ChangeListener listener);
    uint64_t SubscribeNotificationChanges(ChangeListener listener);
    void UnsubscribeStateChanges(uint64_t token);
    void UnsubscribeNotificationChanges(uint64_t token);

private:
    using PreferenceEdit = std::function<void(agent_contract::DesktopDisplayPreferences&)>;

    void HandleAgentEvent(const agent_contract::AgentEvent& event);
    void ApplyEvent(const agent_contract::AgentEvent& event);
    bool IsCurrentGeneration(uint64_t generation);
    // The stop sequence; the caller holds operationMutex.
    void StopHoldingOperation();
    std::optional<DispatchTicket> FullRefresh(uint32_t recentBlockLimit, uint32_t blockHistoryLimit);
    std::optional<DispatchTicket> EditDisplayPreferences(const PreferenceEdit& edit);
    std::optional<DispatchTicket> ApplyConfiguration(const agent_contract::AgentConfiguration& configuration);
    void SetDisplayPreference(const PreferenceEdit& edit);
    void NotifyOrDefer(ListenerRegistry& registry, uint64_t generation);
    void DispatchListeners(ListenerRegistry& registry, DispatchTicket ticket);
    void FlushPendingNotifications();
    // Run after a deferral mark: flushes it when no operation runs any more.
    void FlushIfNoOperationRuns();
    uint64_t Subscribe(ListenerRegistry& registry, ChangeListener listener);
    void Unsubscribe(ListenerRegistry& registry, uint64_t token);
    // Runs body under operationMutex, then the final flush.
    template <class Body>
    decltype(auto) RunOperation(Body&& body);
    // The same for a body that may have stored a new state: its listeners are told after
    // operationMutex is released, before the final flush.
    template <class Body>
    void RunNotifyingOperation(Body&& body);

    const std::shared_ptr<agent_contract::IAgentClient> agentClient;
    OperationMutex operationMutex;
    std::mutex stateMutex;
    DesktopShellStatus cachedStatus;
    std::vector<agent_contract::AgentEvent> pendingItems;
    ListenerRegistry stateListeners;
    ListenerRegistry notificationListeners;
    uint64_t generation = 0;
    uint64_t eventSubscriptionToken = 0;
    uint32_t recentBlockLimit = kDefaultRecentBlockLimit;
    uint32_t blockHistoryLimit = kDefaultBlockHistoryLimit;
    bool started = false;
};

}  // namespace qvsky::desktop
