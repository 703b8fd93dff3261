/*
 * Keeps a cached DesktopShellStatus filled from agent queries and pushed agent events, and tells
 * its state and notification subscribers when that cache changes. Every operation holds
 * operationMutex while it works. The cache, the generation and the registries are guarded by
 * stateMutex, which most agent queries run without, so their results are committed only if the
 * generation is unchanged. Start does a full refresh and then subscribes to agent events. Each
 * event updates the cache, queues block notices up to a user-interface metric, and notifies at
 * once or defers to the running operation's final flush. Subscribers are always called after
 * operationMutex is released.
 */
#include "desktop/shell/shell_controller.h"

#include <stdexcept>
#include <utility>

#include "contract/ascii_whitespace.h"
#include "contract/normalizers.h"
#include "desktop/shell/status_projection.h"
#include "desktop/texts/theme.h"

namespace qvsky::desktop {

using agent_contract::AgentConfiguration;
using agent_contract::AgentEvent;
using agent_contract::BlockedConnectionRecord;
using agent_contract::DesktopDisplayPreferences;

namespace {

using BlockList = std::vector<BlockedConnectionRecord>;

// The first limit records, each normalised.
BlockList CutAndNormalize(BlockList list, uint32_t limit) {
    // Cut first, then normalised, so at most limit records are normalised. For example, 70 rows
    // returned for a limit of 50 leave the first 50.
    if (list.size() > limit) list.resize(limit);
    for (BlockedConnectionRecord& record : list)
        record = agent_contract::NormalizeBlockedConnectionRecord(std::move(record));
    return list;
}

// The newest record goes first and the oldest falls off the end. For example, a list of 50 under a
// limit of 50 grows to 51 and is cut back to 50. A limit of 0 leaves the list empty.
void InsertAtFront(BlockList& list, const BlockedConnectionRecord& record, uint32_t limit) {
    list.insert(list.begin(), record);
    if (list.size() > limit) list.resize(limit);
}

// Read from the metrics table on each use rather than kept.
std::size_t PendingItemLimit() { return static_cast<std::size_t>(GetUiMetrics()[ui_metric::kPendingBlockEventLimit]); }

}  // namespace

DesktopShellController::DesktopShellController(std::shared_ptr<agent_contract::IAgentClient> client)
    : agentClient(std::move(client)) {
    if (!agentClient) throw std::invalid_argument("DesktopShellController requires a valid agent client");
}

// Stop unsubscribes from agent events, so a pushed event cannot reach a destroyed controller.
DesktopShellController::~DesktopShellController() {
    try {
        Stop();
    } catch (...) {
        // A destructor cannot report; the client drops the subscription when it is released.
    }
}

// The body runs under operationMutex, and the flush runs after the lock is released, so
// notifications deferred during the body are delivered outside it.
template <class Body>
decltype(auto) DesktopShellController::RunOperation(Body&& body) {
    return RunThenFlush(
        [&]() -> decltype(auto) {
            const std::lock_guard operation(operationMutex);
            return body();
        },
        [this] { FlushPendingNotifications(); });
}

// The body returns a ticket when it changed the cached state, or nullopt when nothing changed or
// the controller is stopped. The state subscribers are called once the operation lock is released,
// and pending marks are flushed after that.
template <class Body>
void DesktopShellController::RunNotifyingOperation(Body&& body) {
    RunThenFlush(
        [&] {
            std::optional<DispatchTicket> stored;
            {
                const std::lock_guard operation(operationMutex);
                stored = body();
            }
            if (stored) DispatchListeners(stateListeners, *stored);
        },
        [this] { FlushPendingNotifications(); });
}

// Takes stateMutex itself, so it must not be called while that mutex is held. The event callback
// and NotifyOrDefer call it without it.
bool DesktopShellController::IsCurrentGeneration(uint64_t g) {
    const std::lock_guard state(stateMutex);
    return started && generation == g;
}

// Refused while started, or while a token is still stored.
void DesktopShellController::Start(uint32_t recentLimit, uint32_t historyLimit) {
    RunNotifyingOperation([&]() -> std::optional<DispatchTicket> {
        uint64_t g = 0;
        {
            const std::lock_guard state(stateMutex);
            if (started || eventSubscriptionToken != 0) return std::nullopt;
            // The event callback below is bound to this generation, so events of an earlier or
            // later run are ignored.
            g = generation;
            recentBlockLimit = recentLimit;
            blockHistoryLimit = historyLimit;
            // started is set before the refresh because FullRefresh commits nothing while stopped.
            started = true;
        }
        uint64_t token = 0;
        try {
            const std::optional<DispatchTicket> refreshed = FullRefresh(recentLimit, historyLimit);
            // The subscription is made after the first refresh, so the cache is filled before any
            // event changes it.
            token = agentClient->SubscribeEvents([this, g](const AgentEvent& event) {
                if (IsCurrentGeneration(g)) HandleAgentEvent(event);
            });
            if (token == 0) throw std::runtime_error("DesktopShellController failed to subscribe to agent events");
            const std::lock_guard state(stateMutex);
            // The token is stored only if this start is still the current one. Otherwise the catch
            // below rolls back.
            if (!started || eventSubscriptionToken != 0) {
                throw std::runtime_error("DesktopShellController startup was interrupted");
            }
            eventSubscriptionToken = token;
            return refreshed;
        } catch (...) {
            // StopHoldingOperation moves the generation on, so the callback just registered
            // ignores any event. The token is not yet stored, so it is removed here by hand.
            StopHoldingOperation();
            if (token != 0) agentClient->UnsubscribeEvents(token);
            throw;
        }
    });
}

void DesktopShellController::Stop() {
    const std::lock_guard operation(operationMutex);
    StopHoldingOperation();
}

// The caller holds operationMutex. All of the cache, both registries and the pending queue are
// cleared in one step under stateMutex.
void DesktopShellController::StopHoldingOperation() {
    uint64_t token = 0;
    {
        const std::lock_guard state(stateMutex);
        ++generation;
        started = false;
        pendingItems.clear();
        stateListeners.Reset();
        notificationListeners.Reset();
        cachedStatus = DesktopShellStatus{};
        token = std::exchange(eventSubscriptionToken, 0);
    }
    // The agent client is called only after stateMutex is released.
    if (token != 0) agentClient->UnsubscribeEvents(token);
}

// Returns nullopt when stopped or when a Stop happened during the queries. Otherwise it returns a
// ticket for the state subscribers at their current epoch.
std::optional<DispatchTicket> DesktopShellController::FullRefresh(uint32_t recentLimit, uint32_t historyLimit) {
    uint64_t g = 0;
    {
        const std::lock_guard state(stateMutex);
        if (!started) return std::nullopt;
        g = generation;
    }
    agent_contract::AgentStatus status = agentClient->GetStatus();
    // Unlike the other queries, this one tells a failure from an answer: without an answer the
    // service is gone, and the desktop keeps the configuration and the block rows it last knew
    // instead of switching language and notifications to the defaults.
    std::optional<AgentConfiguration> configuration = agentClient->QueryConfiguration();
    const agent_contract::StatisticsSnapshot statistics = agentClient->GetStatistics();
    // The limit is passed to the query and also enforced on its answer.
    BlockList recent = CutAndNormalize(agentClient->GetRecentBlockedConnections(recentLimit), recentLimit);
    BlockList history = CutAndNormalize(agentClient->GetBlockHistory(historyLimit), historyLimit);

    const std::lock_guard state(stateMutex);
    if (!started || generation != g) return std::nullopt;
    cachedStatus.status = agent_contract::NormalizeAgentStatus(std::move(status));
    // Without a configuration answer, only status and statistics are replaced. The language, the
    // notification setting and both block lists stay as last known.
    if (configuration) {
        cachedStatus.configuration = agent_contract::NormalizeAgentConfiguration(std::move(*configuration));
        cachedStatus.recentBlocks = std::move(recent);
        cachedStatus.blockHistory = std::move(history);
    }
    cachedStatus.statistics = statistics;
    return DispatchTicket{g, stateListeners.GetEpoch()};
}

// Called on the client's event thread through the generation-checked callback.
void DesktopShellController::HandleAgentEvent(const AgentEvent& event) {
    uint64_t g = 0;
    {
        const std::lock_guard state(stateMutex);
        if (!started) return;
        ApplyEvent(event);
        if (event.blockNotice) {
            AgentEvent item = event;
            item.blockNotice = agent_contract::NormalizeBlockedConnectionRecord(std::move(*item.blockNotice));
            pendingItems.push_back(std::move(item));
            // The oldest items are dropped first. For example, with a limit of 20 and 23 queued
            // items, the first 3 are erased.
            const std::size_t limit = PendingItemLimit();
            if (pendingItems.size() > limit) {
                pendingItems.erase(pendingItems.begin(),
                                   pendingItems.begin() + static_cast<std::ptrdiff_t>(pendingItems.size() - limit));
            }
        }
        g = generation;
    }
    // Notification subscribers hear only of block notices, state subscribers of every event. Both
    // are told after stateMutex is released.
    if (event.blockNotice) NotifyOrDefer(notificationListeners, g);
    NotifyOrDefer(stateListeners, g);
}

// The caller holds stateMutex. A block notice goes to the front of both lists, each cut at the
// limits stored by the latest Start or RefreshFromAgent.
void DesktopShellController::ApplyEvent(const AgentEvent& event) {
    if (event.status) cachedStatus.status = agent_contract::NormalizeAgentStatus(*event.status);
    if (event.configuration)
        cachedStatus.configuration = agent_contract::NormalizeAgentConfiguration(*event.configuration);
    if (event.statistics) cachedStatus.statistics = *event.statistics;
    if (event.blockNotice) {
        const BlockedConnectionRecord record = agent_contract::NormalizeBlockedConnectionRecord(*event.blockNotice);
        InsertAtFront(cachedStatus.recentBlocks, record, recentBlockLimit);
        InsertAtFront(cachedStatus.blockHistory, record, blockHistoryLimit);
    }
}

void DesktopShellController::NotifyOrDefer(ListenerRegistry& registry, uint64_t g) {
    if (!IsCurrentGeneration(g)) return;
    // Taking the lock blocking would deadlock when the event is raised from within an operation on
    // this thread.
    std::unique_lock operation(operationMutex, std::try_to_lock);
    if (!operation.owns_lock()) {
        // An operation runs, perhaps on this very thread: its final flush delivers.
        {
            const std::lock_guard state(stateMutex);
            // Checked again under stateMutex, because Stop may have reset the registry since the
            // first check.
            if (!started || generation != g) return;
            registry.MarkPending(g);
        }
        FlushIfNoOperationRuns();
        return;
    }
    DispatchTicket ticket{g, 0};
    {
        const std::lock_guard state(stateMutex);
        if (!started || generation != g) return;
        ticket.epoch = registry.GetEpoch();
    }
    // Released before dispatch, so subscribers run without the operation lock.
    operation.unlock();
    DispatchListeners(registry, ticket);
}

void DesktopShellController::FlushIfNoOperationRuns() {
    // The operation seen running may have ended, final flush included, before the mark was made.
    if (!operationMutex.try_lock()) return;
    operationMutex.unlock();
    FlushPendingNotifications();
}

// Dispatch happens only while the run and the registry epoch both match the ticket. The snapshot
// is taken under stateMutex, and CallListeners gets the same check, also taken under stateMutex,
// each time it asks.
void DesktopShellController::DispatchListeners(ListenerRegistry& registry, DispatchTicket ticket) {
    const auto current = [&] {
        return started && generation == ticket.generation && registry.GetEpoch() == ticket.epoch;
    };
    std::vector<ChangeListener> snapshot;
    {
        const std::lock_guard state(stateMutex);
        if (current()) snapshot = registry.Snapshot();
    }
    CallListeners(snapshot, [&] {
        const std::lock_guard state(stateMutex);
        return current();
    });
}

// State subscribers first, then notification subscribers. A pending mark is taken, and so cleared,
// even when its generation is stale, but it is delivered only while that run is current.
void DesktopShellController::FlushPendingNotifications() {
    for (ListenerRegistry* registry : {&stateListeners, &notificationListeners}) {
        DispatchTicket ticket;
        bool deliver = false;
        {
            const std::lock_guard state(stateMutex);
            deliver =
                registry->TakePending(ticket.generation, ticket.epoch) && started && generation == ticket.generation;
        }
        if (deliver) DispatchListeners(*registry, ticket);
    }
}

// The limits are stored first, so later block events are cut at the new ones.
void DesktopShellController::RefreshFromAgent(uint32_t recentLimit, uint32_t historyLimit) {
    RunNotifyingOperation([&]() -> std::optional<DispatchTicket> {
        {
            const std::lock_guard state(stateMutex);
            if (!started) return std::nullopt;
            recentBlockLimit = recentLimit;
            blockHistoryLimit = historyLimit;
        }
        return FullRefresh(recentLimit, historyLimit);
    });
}

// Only the status is replaced; statistics, configuration and the block lists stay.
void DesktopShellController::RefreshStatus() {
    RunNotifyingOperation([&]() -> std::optional<DispatchTicket> {
        uint64_t g = 0;
        {
            const std::lock_guard state(stateMutex);
            if (!started) return std::nullopt;
            g = generation;
        }
        agent_contract::AgentStatus status = agentClient->GetStatus();
        const std::lock_guard state(stateMutex);
        if (!started || generation != g) return std::nullopt;
        cachedStatus.status = agent_contract::NormalizeAgentStatus(std::move(status));
        return DispatchTicket{g, stateListeners.GetEpoch()};
    });
}

// Not a notifying operation: the new rows reach the cache, but no subscriber is told.
void DesktopShellController::RefreshRecentBlocks(uint32_t limit) {
    RunOperation([&] {
        uint64_t g = 0;
        {
            const std::lock_guard state(stateMutex);
            if (!started) return;
            g = generation;
        }
        BlockList recent = CutAndNormalize(agentClient->GetRecentBlockedConnections(limit), limit);
        const std::lock_guard state(stateMutex);
        if (started && generation == g) cachedStatus.recentBlocks = std::move(recent);
    });
}

// Returns a copy, or an empty status when stopped.
DesktopShellStatus DesktopShellController::GetStatus() {
    return RunOperation([&] {
        const std::lock_guard state(stateMutex);
        return started ? cachedStatus : DesktopShellStatus{};
    });
}

// Moves the queue out and leaves it empty. When stopped it answers empty without touching the
// queue.
std::vector<AgentEvent> DesktopShellController::TakePendingItems() {
    return RunOperation([&] {
        const std::lock_guard state(stateMutex);
        return started ? std::exchange(pendingItems, {}) : std::vector<AgentEvent>{};
    });
}

bool DesktopShellController::IsAgentConnected() {
    return RunOperation([&] {
        const std::lock_guard state(stateMutex);
        return started && agentClient->IsEventChannelConnected();
    });
}

std::string DesktopShellController::GetSupportInformation() {
    return RunOperation([&] {
        // Asked under stateMutex: an event arriving meanwhile waits for the answer.
        const std::lock_guard state(stateMutex);
        return started ? TrimAsciiWhitespace(agentClient->GetSupportDiagnostics()) : std::string();
    });
}

// The tag is normalised here, and normalised again after the edit, so the value sent to the agent
// is always normalised.
void DesktopShellController::SetLanguage(const std::string& language) {
    const std::string tag = agent_contract::NormalizeLanguageTag(language);
    SetDisplayPreference([&](DesktopDisplayPreferences& preferences) { preferences.languageCode = tag; });
}

void DesktopShellController::SetNotificationsEnabled(bool enabled) {
    SetDisplayPreference([&](DesktopDisplayPreferences& preferences) { preferences.showBlockNotifications = enabled; });
}

void DesktopShellController::SetDisplayPreference(const PreferenceEdit& edit) {
    RunNotifyingOperation([&] { return EditDisplayPreferences(edit); });
}

// The cache is copied under stateMutex and the agent is called without it. If
// SetDisplayPreferences throws, the exception passes on and the cache keeps its old configuration.
std::optional<DispatchTicket> DesktopShellController::EditDisplayPreferences(const PreferenceEdit& edit) {
    AgentConfiguration configuration;
    {
        const std::lock_guard state(stateMutex);
        if (!started) return std::nullopt;
        configuration = cachedStatus.configuration;
    }
    DesktopDisplayPreferences preferences{configuration.languageCode, configuration.showBlockNotifications};
    edit(preferences);
    preferences.languageCode = agent_contract::NormalizeLanguageTag(preferences.languageCode);
    agentClient->SetDisplayPreferences(preferences);
    configuration.languageCode = preferences.languageCode;
    configuration.showBlockNotifications = preferences.showBlockNotifications;
    return ApplyConfiguration(configuration);
}

void DesktopShellController::PauseProtection(int64_t deadline) {
    RunNotifyingOperation([&]() -> std::optional<DispatchTicket> {
        {
            const std::lock_guard state(stateMutex);
            if (!started) return std::nullopt;
        }
        // Every negative deadline is sent as -1, so -5 becomes -1, while 0 and positive values
        // pass unchanged.
        agentClient->SetProtectionPause(deadline < 0 ? -1 : deadline);
        // With the event channel up, the agent's own event brings the new state.
        if (agentClient->IsEventChannelConnected()) return std::nullopt;
        // A failed read-back keeps the configuration the desktop knew (see FullRefresh).
        const std::optional<AgentConfiguration> configuration = agentClient->QueryConfiguration();
        return configuration ? ApplyConfiguration(*configuration) : std::nullopt;
    });
}

// The configuration is also projected into the status. The ticket carries the current generation,
// because the caller holds operationMutex and so no Stop can intervene.
std::optional<DispatchTicket> DesktopShellController::ApplyConfiguration(const AgentConfiguration& configuration) {
    const std::lock_guard state(stateMutex);
    if (!started) return std::nullopt;
    cachedStatus.configuration = agent_contract::NormalizeAgentConfiguration(configuration);
    cachedStatus.status = agent_contract::NormalizeAgentStatus(
        ProjectConfigurationIntoStatus(cachedStatus.status, cachedStatus.configuration));
    return DispatchTicket{generation, stateListeners.GetEpoch()};
}

// Returns 0 while stopped, which is never an issued token.
uint64_t DesktopShellController::Subscribe(ListenerRegistry& registry, ChangeListener listener) {
    return RunOperation([&]() -> uint64_t {
        const std::lock_guard state(stateMutex);
        return started ? registry.Add(std::move(listener)) : 0;
    });
}

// Removes the token whether or not the controller runs.
void DesktopShellController::Unsubscribe(ListenerRegistry& registry, uint64_t token) {
    RunOperation([&] {
        const std::lock_guard state(stateMutex);
        registry.Remove(token);
    });
}

uint64_t DesktopShellController::SubscribeStateChanges(ChangeListener listener) {
    return Subscribe(stateListeners, std::move(listener));
}

uint64_t DesktopShellController::SubscribeNotificationChanges(ChangeListener listener) {
    return Subscribe(notificationListeners, std::move(listener));
}

void DesktopShellController::UnsubscribeStateChanges(uint64_t token) { Unsubscribe(stateListeners, token); }

void DesktopShellController::UnsubscribeNotificationChanges(uint64_t token) {
    Unsubscribe(notificationListeners, token);
}

}  // namespace qvsky::desktop
