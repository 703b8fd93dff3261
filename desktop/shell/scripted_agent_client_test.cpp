/*
 * Stands in for the agent client in the core's tests: each request journals a line under mutex_
 * and answers from the script as it is when the call returns, and events queued by Deliver reach
 * subscribers on the event thread. One condition variable, changed_, carries every wake-up: held
 * calls, releases, queued events, finished deliveries and stopping. A held call and the event
 * thread both wait on it, so the test drives their order with HoldNext, WaitUntilHeld, Release and
 * Drain.
 */
#include "desktop/shell/scripted_agent_client_test.h"

#include <chrono>
#include <stdexcept>

namespace qvsky::desktop::test {

using namespace agent_contract;

// eventThread_ is the last member, so every other member is built before RunEvents starts reading
// them.
ScriptedAgentClient::ScriptedAgentClient(AgentScript script)
    : script_(std::move(script)), eventThread_([this] { RunEvents(); }) {}

ScriptedAgentClient::~ScriptedAgentClient() {
    {
        const std::lock_guard lock(mutex_);
        // Setting released_ too frees a call held inside a callback on the event thread, so the
        // join below cannot hang.
        stopping_ = true;
        released_ = true;
        changed_.notify_all();
    }
    eventThread_.join();
}

void ScriptedAgentClient::SetScript(AgentScript script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

AgentScript ScriptedAgentClient::Script() {
    const std::lock_guard lock(mutex_);
    return script_;
}

std::vector<std::string> ScriptedAgentClient::Calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
}

void ScriptedAgentClient::ClearCalls() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
}

size_t ScriptedAgentClient::SubscriberCount() {
    const std::lock_guard lock(mutex_);
    return subscribers_.size();
}

void ScriptedAgentClient::HoldNext(std::string prefix) {
    const std::lock_guard lock(mutex_);
    holdPrefix_ = std::move(prefix);
    // Clearing both flags makes the next hold wait for a fresh Release, even after an earlier one.
    held_ = false;
    released_ = false;
}

bool ScriptedAgentClient::WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
}

void ScriptedAgentClient::Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

AgentScript ScriptedAgentClient::Call(const std::string& line) {
    std::unique_lock lock(mutex_);
    calls_.push_back(line);
    // rfind from position 0 tests for a prefix; resetting holdPrefix_ means only the first
    // matching call is held.
    if (holdPrefix_ && line.rfind(*holdPrefix_, 0) == 0) {
        holdPrefix_.reset();
        held_ = true;
        changed_.notify_all();
        // The wait releases mutex_, so the test can SetScript meanwhile and the held call then
        // answers with the new script.
        changed_.wait(lock, [this] { return released_; });
    }
    return script_;
}

void ScriptedAgentClient::Change(const std::string& line) {
    const AgentScript script = Call(line);
    // The line is journaled before the scripted error is thrown.
    if (script.changeError) throw std::runtime_error(*script.changeError);
}

void ScriptedAgentClient::Deliver(AgentEvent event) {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), false);
    changed_.notify_all();
}

void ScriptedAgentClient::DeliverThroughEarlierSubscriptions(AgentEvent event) {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), true);
    changed_.notify_all();
}

void ScriptedAgentClient::Drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return events_.empty() && !delivering_; });
}

void ScriptedAgentClient::RunEvents() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !events_.empty(); });
        // Checked before the queue, so stopping returns with any queued events left undelivered.
        if (stopping_) return;
        const auto [event, toEveryone] = std::move(events_.front());
        events_.pop_front();
        delivering_ = true;
        ++deliveriesStarted_;
        // The table is copied under the lock and called unlocked, so callbacks may subscribe,
        // unsubscribe or make requests without deadlock; changes made meanwhile take effect from
        // the next event.
        const std::map<uint64_t, AgentEventCallback> subscribers = toEveryone ? everySubscriber_ : subscribers_;
        lock.unlock();
        for (const auto& [token, callback] : subscribers) {
            if (callback) callback(event);
        }
        lock.lock();
        // Cleared only after every callback returned, so Drain also waits for the delivery in
        // flight.
        delivering_ = false;
        changed_.notify_all();
    }
}

AgentStatus ScriptedAgentClient::GetStatus() { return Call("GetStatus").status; }

AgentConfiguration ScriptedAgentClient::GetConfiguration() {
    // A script without configuration makes QueryConfiguration answer nothing and this call the
    // default configuration.
    return Call("GetConfiguration").configuration.value_or(AgentConfiguration{});
}

std::optional<AgentConfiguration> ScriptedAgentClient::QueryConfiguration() {
    return Call("QueryConfiguration").configuration;
}

void ScriptedAgentClient::SetConfiguration(const AgentConfiguration&) { Change("SetConfiguration"); }

void ScriptedAgentClient::SetDisplayPreferences(const DesktopDisplayPreferences& preferences) {
    Change("SetDisplayPreferences " + preferences.languageCode + " " +
           (preferences.showBlockNotifications ? "true" : "false"));
}

void ScriptedAgentClient::SetProtectionPause(int64_t deadline) {
    Change("SetProtectionPause " + std::to_string(deadline));
}

void ScriptedAgentClient::SetProtectionEnabled(bool enabled) {
    Change(std::string("SetProtectionEnabled ") + (enabled ? "true" : "false"));
}

bool ScriptedAgentClient::IsServiceAutostartEnabled() {
    // Journaled, but the answer is always false whatever the script holds.
    Call("IsServiceAutostartEnabled");
    return false;
}

void ScriptedAgentClient::SetServiceAutostart(bool enabled) {
    Change(std::string("SetServiceAutostart ") + (enabled ? "true" : "false"));
}

void ScriptedAgentClient::RequestSync() { Change("RequestSync"); }

StatisticsSnapshot ScriptedAgentClient::GetStatistics() { return Call("GetStatistics").statistics; }

std::vector<BlockedConnectionRecord> ScriptedAgentClient::GetRecentBlockedConnections(unsigned maxCount) {
    return Call("GetRecentBlockedConnections " + std::to_string(maxCount)).recentBlocks;
}

std::vector<BlockedConnectionRecord> ScriptedAgentClient::GetBlockHistory(unsigned maxCount) {
    return Call("GetBlockHistory " + std::to_string(maxCount)).blockHistory;
}

std::vector<LogEntry> ScriptedAgentClient::GetLogEntries(unsigned maxCount) {
    // Log entries and quarantines are journaled only; both always answer empty.
    Call("GetLogEntries " + std::to_string(maxCount));
    return {};
}

std::vector<ActiveQuarantineRecord> ScriptedAgentClient::GetActiveQuarantines(unsigned maxCount) {
    Call("GetActiveQuarantines " + std::to_string(maxCount));
    return {};
}

std::string ScriptedAgentClient::GetSupportDiagnostics() { return Call("GetSupportDiagnostics").diagnostics; }

// Not journaled: the core asks it as a state, not as a request.
bool ScriptedAgentClient::IsEventChannelConnected() {
    const std::lock_guard lock(mutex_);
    return script_.eventChannelConnected;
}

uint64_t ScriptedAgentClient::SubscribeEvents(AgentEventCallback callback) {
    const std::lock_guard lock(mutex_);
    calls_.push_back("SubscribeEvents");
    // A refusal is still journaled and spends no token, so tokens stay consecutive from 1.
    if (script_.refuseSubscription) return 0;
    const uint64_t token = nextToken_++;
    // everySubscriber_ never loses entries; it is the table DeliverThroughEarlierSubscriptions
    // delivers to.
    everySubscriber_.emplace(token, callback);
    subscribers_.emplace(token, std::move(callback));
    return token;
}

void ScriptedAgentClient::UnsubscribeEvents(uint64_t token) {
    const std::lock_guard lock(mutex_);
    calls_.push_back("UnsubscribeEvents " + std::to_string(token));
    // An unknown token is journaled and otherwise ignored.
    subscribers_.erase(token);
}

// A fixed outbound record with set host, country and block type; only time and address vary
// between calls.
BlockedConnectionRecord Block(int64_t time, std::string address) {
    BlockedConnectionRecord record;
    record.unixTimestamp = time;
    record.direction = BlockDirection::Outbound;
    record.address = std::move(address);
    record.hostname = "host.example.test";
    record.countryCode = "SE";
    record.blockType = "ip";
    return record;
}

AgentEvent BlockEvent(int64_t time, std::string address) {
    AgentEvent event;
    event.kind = AgentEventKind::ConnectionBlocked;
    event.blockNotice = Block(time, std::move(address));
    return event;
}

// The event carries a default status with only the protection state and text set.
AgentEvent StatusEvent(ProtectionState state, std::string text) {
    AgentEvent event;
    event.kind = AgentEventKind::StatusUpdated;
    event.status = AgentStatus{};
    event.status->protectionState = state;
    event.status->statusText = std::move(text);
    return event;
}

}  // namespace qvsky::desktop::test
