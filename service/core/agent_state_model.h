// The service-side model behind the agent contract: answers the desktop's status, configuration
// and statistics queries from a fresh snapshot, carries out its changes through callbacks bound to
// the components that own the state, and publishes an event after each change. Its only state of
// its own is the progress of a sync the desktop asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "contract/records.h"
#include "platform/clock/clock.h"
#include "service/cloud/status_result_applier.h"
#include "service/common/settings/pause_policy.h"
#include "service/common/settings/runtime_config.h"

namespace qvsky::service {

// Everything the agent reports, assembled on demand by the composition root. The defaults are the
// answer of a service without a provider.
struct AgentServiceSnapshot {
    std::string clientCredential;  // never sent out; only its presence is reported
    std::string languageCode = "en_GB";
    bool debugMode = false;
    bool verboseMode = false;
    bool showBlockNotifications = true;
    bool agentRunning = false;
    bool protectionEnabled = true;
    int64_t localProtectionPausedUntilUnixSeconds = 0;  // the user's deadline as stored
    int64_t protectionPausedUntilUnixSeconds = 0;       // effective: -1 until resumed, 0 none or passed
    ProtectionPausePolicy protectionPausePolicy;
    bool enforcementAvailable = false;  // switched on, no pause in force, driver connected
    bool launchAtStartupSupported = true;
    bool launchAtStartupEnabled = false;
    agent_contract::UpdateState updateState = agent_contract::UpdateState::Unknown;
    int64_t lastUpdateCheckAtUnixSeconds = 0;
    int64_t lastSuccessfulUpdateCheckAtUnixSeconds = 0;
    std::string availableUpdateVersion;
    uint32_t activeQuarantineCount = 0;
    uint32_t pendingQuarantineCount = 0;
    uint32_t rdpBruteForceQuarantineCount = 0;
    std::string platformAgentName;
    std::string agentVersion;
    std::string deviceIdentity;
};

// Texts trimmed, the language tag canonical, a negative deadline -1, the pause policy normal.
AgentServiceSnapshot NormalizeSnapshot(AgentServiceSnapshot snapshot);

class AgentStateModel {
public:
    using AgentServiceSnapshotProvider = std::function<AgentServiceSnapshot()>;
    using StatisticsProjection = std::function<agent_contract::StatisticsSnapshot(const AgentServiceSnapshot&)>;
    using AgentConfigurationApplier =
        std::function<bool(const agent_contract::AgentConfiguration&, RuntimeConfigUpdate&)>;
    using RuntimeWakeRequest = std::function<void()>;
    using StatusCacheReset = std::function<void()>;
    using StatisticsCacheReset = std::function<void()>;
    using ServiceAutostartSetter = std::function<bool(bool automatic)>;
    using ProtectionSwitch = std::function<bool(bool on)>;
    // Asks the work loop for a pass; false when there is no runtime to ask.
    using SyncRequest = std::function<bool()>;
    using AgentEventSink = std::function<void(const agent_contract::AgentEvent&)>;
    using DisplayPreferencesApplier =
        std::function<bool(const agent_contract::DesktopDisplayPreferences&, RuntimeConfigUpdate&)>;

    // Every one may be empty: a query then answers its default, a change fails, an event is dropped.
    struct Callbacks {
        AgentServiceSnapshotProvider snapshotProvider;
        StatisticsProjection statisticsProjection;
        AgentConfigurationApplier configurationApplier;
        RuntimeConfigStateListener configStateListener;
        RuntimeWakeRequest wakeRequest;
        StatusCacheReset statusCacheReset;
        StatisticsCacheReset statisticsCacheReset;
        ServiceAutostartSetter autostartSetter;
        ProtectionSwitch protectionSwitch;
        SyncRequest syncRequest;
        AgentEventSink eventSink;
        DisplayPreferencesApplier displayPreferencesApplier;
    };

    explicit AgentStateModel(Callbacks callbacks, platform::IClock& clock = platform::SystemClock());
    AgentStateModel(const AgentStateModel&) = delete;
    AgentStateModel& operator=(const AgentStateModel&) = delete;

    // Queries: each builds a fresh snapshot and changes nothing.
    agent_contract::AgentStatus GetStatus() const;
    agent_contract::AgentConfiguration GetConfiguration() const;
    agent_contract::StatisticsSnapshot GetStatistics() const;
    AgentServiceSnapshot GetSnapshot() const;

    // Requests from the control pipe; false when the change was refused or cannot be made.
    bool SetConfiguration(const agent_contract::AgentConfiguration& configuration);
    bool SetDisplayPreferences(const agent_contract::DesktopDisplayPreferences& preferences);
    // A negative deadline pauses until resumed, 0 resumes, anything else is a Unix time in the future.
    bool SetProtectionPause(int64_t deadline);
    bool SetProtectionEnabled(bool on);
    bool SetServiceAutostart(bool automatic);
    bool RequestSync();

    // The policy sync's report of how a pass ended.
    void OnSyncState(agent_contract::SyncState state, const std::string& message);

    agent_contract::AgentStatus BuildAgentStatus(const AgentServiceSnapshot& snapshot) const;
    // The credential never leaves the service: it is always empty here.
    agent_contract::AgentConfiguration BuildAgentConfiguration(const AgentServiceSnapshot& snapshot) const;
    agent_contract::StatisticsSnapshot BuildStatisticsSnapshot(const AgentServiceSnapshot& snapshot) const;

private:
    // Hands the new state on and wakes the work loop when the pause deadline moved; reports
    // whether it moved.
    bool ForwardUpdate(const RuntimeConfigUpdate& update) const;
    void PublishSettingsUpdated(bool withStatistics) const;
    void PublishStatus(agent_contract::AgentEventKind kind) const;
    agent_contract::SyncState CurrentSyncState() const;

    Callbacks callbacks_;
    platform::IClock& clock_;
    // The sync-pending flag and the current sync state in one word, so that a report and a request
    // that overlap can never leave a state shown as running with nothing pending (or the reverse).
    std::atomic<uint32_t> syncProgress_{0};
};

}  // namespace qvsky::service
