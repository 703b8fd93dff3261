// What the policy code shares with the work loop: the callbacks that reach the driver manager, the
// run state's flags and times that a pass advances, and the outcome a step hands up to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/cloud/policy_cache_access.h"
#include "service/common/enforcement_client.h"

namespace qvsky::service {

using EnforcementEnabler = std::function<void()>;
// Enables and connects the driver manager; whether it is connected.
using EnforcementConnector = std::function<bool()>;
using EnforcementConnectedCheck = std::function<bool()>;
// The driver client of the moment, kept alive by the reference while it is used; none while
// protection is off or paused.
using EnforcementClientProvider = std::function<std::shared_ptr<agent_contract::IEnforcementClient>()>;
using StopRequested = std::function<bool()>;

// What the driver manager is doing: both false while protection is off or a pause runs. The
// generation changes whenever the driver may have lost what a pass loaded into it (a device opened
// anew, its tables emptied by the protection switch or a pause), also when no pass saw the driver
// disconnected or protection off in between.
struct EnforcementRuntimeState {
    bool enabled = false;
    bool connected = false;
    uint64_t generation = 0;
};
using EnforcementRuntimeStateProvider = std::function<EnforcementRuntimeState()>;

inline constexpr uint32_t EnforcementPerSetLimit = 5450000;

// The result of a pass and of every step in it that may end the pass early. Exit (a stop was
// requested, or the update hand-off was made) travels up unchanged and ends the work loop.
enum class WorkLoopIterationOutcome : uint32_t {
    Continue = 0,
    Exit = 1,
};

// The driver manager as the work loop hands it to the policy code.
struct EnforcementLink {
    EnforcementEnabler enabler;
    EnforcementConnector connector;
    EnforcementConnectedCheck connectedCheck;
    EnforcementClientProvider clientProvider;
};

// What the driver holds, as far as the work loop knows. `connectedThisStep` lives for one status
// step; the others for the run of the loop. `driverGeneration` is the driver manager's generation
// that `enforcementConnected` holds for.
struct EnforcementFlags {
    bool connectedThisStep = false;
    bool enforcementConnected = false;
    bool enforcementPopulated = false;
    uint64_t driverGeneration = 0;

    // After a load of the whole cache into the driver: only one that succeeded lets the connection
    // count as holding the cache. A failed one may have left part of the lists or none, so the
    // connection counts as new again: the next pass loads it, and the status says "Degraded" until
    // then.
    void RecordCacheLoad(bool loaded) {
        enforcementConnected = loaded;
        enforcementPopulated = loaded;
    }
};

// The cache header's two times as the run state keeps them (Unix seconds; 0 = none yet).
struct PolicyCacheTimes {
    int64_t lastTime = 0;
    int64_t lastRebuild = 0;
};

}  // namespace qvsky::service
