// The desktop's only way to the service: IAgentClient and its pipe implementation WindowsAgentClient.
// Every control operation is one connection to the control pipe (one request, one answer); events
// arrive on the event pipe through one reader thread that runs exactly while anyone subscribes.
// Queries answer fixed fallbacks when the service cannot be asked; changes throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "contract/frame.h"
#include "contract/records.h"
#include "desktop/shell/agent_event_channel.h"

namespace qvsky::agent_contract {

using AgentEventCallback = std::function<void(const AgentEvent&)>;

// The text of every change that failed for want of an answer (no service, busy pipe, time-out,
// malformed or mismatched answer, NotSupported, BadRequest).
inline constexpr char kAgentControlChannelUnavailable[] = "Agent control channel unavailable";
// Raised before any I/O for a configuration the pipe cannot carry.
inline constexpr char kConfigurationExceedsIpcBounds[] = "Configuration exceeds shared agent IPC bounds";
// The service answered a change, and refused it (AccessDenied) or could not carry it out (Failed):
// reported as such, never as a lost connection.
inline constexpr char kAgentRefusedChange[] = "The agent refused the requested change";
inline constexpr char kAgentChangeNotApplied[] = "The agent could not apply the requested change";

class IAgentClient {
public:
    virtual ~IAgentClient() = default;

    virtual AgentStatus GetStatus() = 0;
    virtual AgentConfiguration GetConfiguration() = 0;
    virtual void SetConfiguration(const AgentConfiguration& configuration) = 0;
    virtual void SetDisplayPreferences(const DesktopDisplayPreferences& preferences) = 0;
    // A negative deadline means until resumed and is sent as -1; 0 resumes.
    virtual void SetProtectionPause(int64_t deadlineUnixSeconds) = 0;
    virtual void SetProtectionEnabled(bool enabled) = 0;
    virtual bool IsServiceAutostartEnabled() = 0;
    virtual void SetServiceAutostart(bool enabled) = 0;
    virtual void RequestSync() = 0;
    virtual StatisticsSnapshot GetStatistics() = 0;
    virtual std::vector<BlockedConnectionRecord> GetRecentBlockedConnections(unsigned maxCount) = 0;
    virtual std::vector<BlockedConnectionRecord> GetBlockHistory(unsigned maxCount) = 0;
    virtual std::vector<LogEntry> GetLogEntries(unsigned maxCount) = 0;
    virtual std::vector<ActiveQuarantineRecord> GetActiveQuarantines(unsigned maxCount) = 0;
    virtual std::string GetSupportDiagnostics() = 0;
    virtual bool IsEventChannelConnected() = 0;
    virtual uint64_t SubscribeEvents(AgentEventCallback callback) = 0;
    virtual void UnsubscribeEvents(uint64_t token) = 0;

    // The configuration as the service answered it, or nothing when it did not: unlike
    // GetConfiguration's fallback, this lets a caller keep the last configuration it knew.
    virtual std::optional<AgentConfiguration> QueryConfiguration() = 0;
};

// What the client needs from outside; every empty member takes the real one. Tests name other
// pipes, another process as the service's, another identity or another way to connect.
struct AgentClientSeams {
    std::string controlPipeName;  // empty: the service's control pipe
    std::string eventPipeName;    // empty: the service's event pipe
    // The process that must serve both pipes; empty: the running service's, asked of the service
    // control facility at every connection.
    platform::PipeServerProcessQuery acceptedServer;
    // The computer identity; throws when it cannot be computed. Empty: this machine's.
    std::function<std::string()> identityProvider;
    // How connections are made; empty: the pipe facility, refusing any server but acceptedServer.
    AgentPipeConnector connector;
    EventChannelTimings eventTimings;
};

// The control exchange's answer: the checked header and the payload.
struct ControlResponseFrame {
    windows_ipc::FrameHeader header;
    std::vector<uint8_t> payload;
};

class WindowsAgentClient final : public IAgentClient {
public:
    static constexpr uint32_t kInstanceWaitMs = 1500;
    static constexpr uint32_t kTransferTimeoutMs = 5000;

    // Computes the identity once; contacts nothing and starts no thread.
    explicit WindowsAgentClient(const std::u16string& agentName, AgentClientSeams seams = {});
    ~WindowsAgentClient() override;
    WindowsAgentClient(const WindowsAgentClient&) = delete;
    WindowsAgentClient& operator=(const WindowsAgentClient&) = delete;

    AgentStatus GetStatus() override;
    AgentConfiguration GetConfiguration() override;
    void SetConfiguration(const AgentConfiguration& configuration) override;
    void SetDisplayPreferences(const DesktopDisplayPreferences& preferences) override;
    void SetProtectionPause(int64_t deadlineUnixSeconds) override;
    void SetProtectionEnabled(bool enabled) override;
    bool IsServiceAutostartEnabled() override;
    void SetServiceAutostart(bool enabled) override;
    void RequestSync() override;
    StatisticsSnapshot GetStatistics() override;
    std::vector<BlockedConnectionRecord> GetRecentBlockedConnections(unsigned maxCount) override;
    std::vector<BlockedConnectionRecord> GetBlockHistory(unsigned maxCount) override;
    std::vector<LogEntry> GetLogEntries(unsigned maxCount) override;
    std::vector<ActiveQuarantineRecord> GetActiveQuarantines(unsigned maxCount) override;
    std::string GetSupportDiagnostics() override;
    bool IsEventChannelConnected() override;
    uint64_t SubscribeEvents(AgentEventCallback callback) override;
    void UnsubscribeEvents(uint64_t token) override;
    std::optional<AgentConfiguration> QueryConfiguration() override;

    // The next request id; 0 is never handed out, also after the counter wrapped.
    uint32_t NextRequestId();
    // For tests: where the request-id counter stands.
    void SetNextRequestIdForTest(uint32_t next) { nextRequestId.store(next); }

    // One request and its answer on a fresh connection; true when a well-formed answer to this very
    // request arrived (whatever its status).
    bool SendControlRequest(windows_ipc::AgentMessageType type, uint32_t requestId, std::span<const uint8_t> payload,
                            ControlResponseFrame& response);

private:
    // The payload of an Ok answer to a fresh request, or nothing.
    std::optional<std::vector<uint8_t>> Query(windows_ipc::AgentMessageType type, std::span<const uint8_t> payload);
    // Returns only when the service answered Ok; throws otherwise.
    void Change(windows_ipc::AgentMessageType type, std::span<const uint8_t> payload);
    AgentStatus FallbackStatus() const;
    void UpdateEventThread();
    void DispatchEvent(const AgentEvent& event);

    std::atomic<uint32_t> nextRequestId{1};
    const AgentClientSeams seams_;
    AgentEventChannel eventChannel;
    std::string deviceIdentity;
    DeviceIdentityState deviceIdentityState = DeviceIdentityState::None;
    std::string agentName;
    std::mutex subscribersMutex;
    std::unordered_map<uint64_t, AgentEventCallback> subscribers;
    std::atomic<uint64_t> nextSubscriptionToken{1};
};

}  // namespace qvsky::agent_contract
