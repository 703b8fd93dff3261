// The agent-contract records: plain values that cross the control and event pipes. Members follow
// the wire order except where noted; the codec, not the layout, defines the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contract/enums.h"
#include "contract/log_entry.h"

namespace qvsky::agent_contract {

struct AgentConfiguration {
    std::string clientCredential;  // opaque; the service answers with it empty
    bool debugMode = false;
    bool verboseMode = false;
    std::string languageCode = "en_GB";
    bool showBlockNotifications = true;
    int64_t localProtectionPausedUntilUnixSeconds = 0;  // 0 not paused, -1 until resumed

    friend bool operator==(const AgentConfiguration&, const AgentConfiguration&) = default;
};

// deviceIdentityState travels fourth but is kept last here.
struct AgentStatus {
    ProtectionState protectionState = ProtectionState::Unknown;
    SyncState syncState = SyncState::Idle;
    UpdateState updateState = UpdateState::Unknown;
    bool agentRunning = false;
    bool enforcementAvailable = false;
    bool notificationsEnabled = true;
    bool debugMode = false;
    bool verboseMode = false;
    bool reservedFlag = false;  // the service sets it when a client credential is configured; no reader uses it
    bool launchAtStartupSupported = false;
    bool launchAtStartupEnabled = false;
    uint32_t activeQuarantineCount = 0;
    uint32_t pendingQuarantineCount = 0;
    uint32_t rdpBruteForceQuarantineCount = 0;
    int64_t protectionPausedUntilUnixSeconds = 0;
    int64_t lastUpdateCheckAtUnixSeconds = 0;
    int64_t lastSuccessfulUpdateCheckAtUnixSeconds = 0;
    bool protectionPauseAllowed = true;
    uint32_t protectionPauseMaxSeconds = 604800;
    bool protectionPauseIndefiniteAllowed = true;
    std::string statusText;
    std::string platformAgentName;
    std::string agentVersion;
    std::string deviceIdentity;
    std::string availableUpdateVersion;
    DeviceIdentityState deviceIdentityState = DeviceIdentityState::None;

    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// On the wire fetchedAtUnixSeconds comes first.
struct StatisticsSnapshot {
    uint64_t knownThreatCount = 0;
    int64_t fetchedAtUnixSeconds = 0;  // 0 when nothing was fetched yet

    friend bool operator==(const StatisticsSnapshot&, const StatisticsSnapshot&) = default;
};

struct DesktopDisplayPreferences {
    std::string languageCode = "en_GB";
    bool showBlockNotifications = true;

    friend bool operator==(const DesktopDisplayPreferences&, const DesktopDisplayPreferences&) = default;
};

struct BlockedConnectionRecord {
    int64_t unixTimestamp = 0;
    BlockDirection direction = BlockDirection::Unknown;
    std::string address;
    std::string hostname;
    std::string reason;
    std::string countryCode;
    std::string countryName;  // always empty from the service; readers keep what they read
    std::string blockType;
    uint32_t count = 1;

    friend bool operator==(const BlockedConnectionRecord&, const BlockedConnectionRecord&) = default;
};

struct ActiveQuarantineRecord {
    int64_t quarantinedAtUnixSeconds = 0;
    int64_t expiresAtUnixSeconds = 0;
    int64_t lastFailureAtUnixSeconds = 0;
    std::string remoteAddress;
    std::string reasonCode;
    std::string reason;
    std::string source;
    uint32_t observedFailureCount = 0;
    uint32_t failureThreshold = 0;
    uint64_t ruleId = 0;
    bool enforcementApplied = false;

    friend bool operator==(const ActiveQuarantineRecord&, const ActiveQuarantineRecord&) = default;
};

// On the wire message follows kind and the section mask; the sections present follow it.
struct AgentEvent {
    AgentEventKind kind = AgentEventKind::StatusUpdated;
    std::optional<AgentStatus> status;
    std::optional<AgentConfiguration> configuration;
    std::optional<StatisticsSnapshot> statistics;
    std::optional<BlockedConnectionRecord> blockNotice;
    std::optional<LogEntry> logEntry;
    std::string message;

    friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

}  // namespace qvsky::agent_contract
