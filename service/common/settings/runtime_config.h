// The effective runtime settings and their only producer: the coordinator loads the
// configuration, notices outside edits by the file's write time, applies the changes that reach
// the service, and tells the callers what changed since the state it handed out last.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "contract/records.h"
#include "platform/clock/clock.h"
#include "service/common/service_log.h"
#include "service/common/settings/cloud_status_result.h"
#include "service/common/settings/config_manager.h"
#include "service/common/settings/pause_policy.h"
#include "service/common/settings/rdp_settings.h"

namespace qvsky::service {

struct RuntimeConfigState {
    bool debugMode = false;
    bool verboseMode = false;
    bool showBlockNotifications = true;
    int64_t localProtectionPausedUntilUnixSeconds = 0;
    int64_t protectionPausedUntilUnixSeconds = 0;  // the effective deadline
    ProtectionPausePolicy protectionPausePolicy;
    RdpBruteForceProtectionSettings rdpBruteForceProtection;
};

struct RuntimeConfigUpdate {
    RuntimeConfigState state;
    bool changed = false;
    bool showBlockNotificationsChanged = false;
    bool pauseDeadlineChanged = false;
    bool pausePolicyChanged = false;
    bool rdpSettingsChanged = false;
};

struct ConfigFileWriteTime {
    int64_t fileTime = 0;  // INT64_MIN when it could not be read
    uint32_t error = 0;
};
ConfigFileWriteTime GetConfigFileWriteTime(const std::string& path);

class RuntimeConfigCoordinator {
public:
    // `store` may be null: every operation then fails or answers the default state.
    RuntimeConfigCoordinator(ConfigManager* store, std::string configPath, LogCallback log,
                             platform::IClock& clock = platform::SystemClock());

    bool Reload(RuntimeConfigState& out);
    RuntimeConfigUpdate ReloadIfChanged();
    bool ApplyAgentConfiguration(const agent_contract::AgentConfiguration& configuration, RuntimeConfigUpdate& out);
    bool ApplyDisplayPreferences(const agent_contract::DesktopDisplayPreferences& preferences,
                                 RuntimeConfigUpdate& out);
    bool ApplyCloudStatus(const CloudStatusResult& result, RuntimeConfigUpdate& out);

private:
    RuntimeConfigState BuildState();
    // Fills `out` from the new state and the cached one, then caches the new state.
    void Publish(const RuntimeConfigState& state, RuntimeConfigUpdate& out);
    void RememberWriteTime();
    // A stored user deadline beyond the policy is written back once, clamped; see the .cpp.
    void ClampStoredUserDeadline();
    void Log(const std::string& text) const;

    ConfigManager* store_;
    std::mutex mutex_;
    std::string configPath_;
    int64_t rememberedWriteTime_ = 0;
    RuntimeConfigState cached_;
    LogCallback log_;
    platform::IClock& clock_;
};

}  // namespace qvsky::service
