// An IAgentClient for the shell core's tests: answers from a script the test sets, journals every
// call, can hold a named request until the test releases it, and delivers events to the
// subscribers on an event thread of its own, one at a time, as the real client's reader does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/agent_client.h"

namespace qvsky::desktop::test {

struct AgentScript {
    agent_contract::AgentStatus status;
    // Nothing: the configuration query fails (GetConfiguration then answers the default).
    std::optional<agent_contract::AgentConfiguration> configuration = agent_contract::AgentConfiguration{};
    agent_contract::StatisticsSnapshot statistics;
    std::vector<agent_contract::BlockedConnectionRecord> recentBlocks;
    std::vector<agent_contract::BlockedConnectionRecord> blockHistory;
    std::string diagnostics = "  diagnostics text \n";
    bool eventChannelConnected = true;
    bool refuseSubscription = false;
    // When set, the changes throw std::runtime_error with this text.
    std::optional<std::string> changeError;
};

class ScriptedAgentClient final : public agent_contract::IAgentClient {
public:
    explicit ScriptedAgentClient(AgentScript script = {});
    ~ScriptedAgentClient() override;

    // Script and journal.
    void SetScript(AgentScript script);
    AgentScript Script();
    std::vector<std::string> Calls();
    void ClearCalls();
    size_t SubscriberCount();

    // The next call whose journal line begins with prefix waits in the call until Release.
    void HoldNext(std::string prefix);
    // True once a held call waits (at most 10 s).
    bool WaitUntilHeld();
    void Release();

    // Queues the event for the event thread; Drain waits until every queued event was delivered.
    void Deliver(agent_contract::AgentEvent event);
    void Drain();
    // Delivers to every callback ever subscribed, as a reader that copied its table before an
    // unsubscription still does once.
    void DeliverThroughEarlierSubscriptions(agent_contract::AgentEvent event);
    std::thread::id EventThreadId() const { return eventThread_.get_id(); }
    // How many deliveries the event thread has begun.
    uint64_t DeliveriesStarted() const { return deliveriesStarted_.load(); }

    agent_contract::AgentStatus GetStatus() override;
    agent_contract::AgentConfiguration GetConfiguration() override;
    std::optional<agent_contract::AgentConfiguration> QueryConfiguration() override;
    void SetConfiguration(const agent_contract::AgentConfiguration& configuration) override;
    void SetDisplayPreferences(const agent_contract::DesktopDisplayPreferences& preferences) override;
    void SetProtectionPause(int64_t deadlineUnixSeconds) override;
    void SetProtectionEnabled(bool enabled) override;
    bool IsServiceAutostartEnabled() override;
    void SetServiceAutostart(bool enabled) override;
    void RequestSync() override;
    agent_contract::StatisticsSnapshot GetStatistics() override;
    std::vector<agent_contract::BlockedConnectionRecord> GetRecentBlockedConnections(unsigned maxCount) override;
    std::vector<agent_contract::BlockedConnectionRecord> GetBlockHistory(unsigned maxCount) override;
    std::vector<agent_contract::LogEntry> GetLogEntries(unsigned maxCount) override;
    std::vector<agent_contract::ActiveQuarantineRecord> GetActiveQuarantines(unsigned maxCount) override;
    std::string GetSupportDiagnostics() override;
    bool IsEventChannelConnected() override;
    uint64_t SubscribeEvents(agent_contract::AgentEventCallback callback) override;
    void UnsubscribeEvents(uint64_t token) override;

private:
    // Journals the call, waits while it is held, and returns the script as it is then.
    AgentScript Call(const std::string& line);
    void Change(const std::string& line);
    void RunEvents();

    std::mutex mutex_;
    std::condition_variable changed_;
    AgentScript script_;
    std::vector<std::string> calls_;
    std::optional<std::string> holdPrefix_;
    bool held_ = false;
    bool released_ = false;
    std::map<uint64_t, agent_contract::AgentEventCallback> subscribers_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, agent_contract::AgentEventCallback> everySubscriber_;
    // Each queued event, and whether it goes to every callback ever subscribed.
    std::deque<std::pair<agent_contract::AgentEvent, bool>> events_;
    std::atomic<uint64_t> deliveriesStarted_{0};
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread eventThread_;
};

// Records for the tables.
agent_contract::BlockedConnectionRecord Block(int64_t time, std::string address);
agent_contract::AgentEvent BlockEvent(int64_t time, std::string address);
agent_contract::AgentEvent StatusEvent(agent_contract::ProtectionState state, std::string text);

}  // namespace qvsky::desktop::test
