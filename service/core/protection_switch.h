// The protection switch and the pause. Switching protection off, and a pause in force, take every
// block out of the filter driver (its hash sets and address rules), suspend the Remote Desktop
// protection and leave the work loop without a driver client; switching on, or a pause that has
// ended, puts the Remote Desktop protection back and reconnects the driver, whose blocklist the
// work loop then reloads. The switch has no lock of its own: it changes the shared run state with
// atomic operations and relies on the locks of the components it drives, so it may be called from
// the control-pipe workers and the service thread at once (the last writer of the switch wins).
#pragma once

#include <functional>
#include <optional>

#include "platform/clock/clock.h"
#include "service/common/settings/runtime_config.h"
#include "service/core/agent_run_state.h"

namespace qvsky::service {

class DriverManager;
class RdpLogonMonitor;

class ProtectionSwitch {
public:
    // Any component may be null and `wake` (which ends the work loop's wait) may be empty: the step
    // that needs it is then skipped. `clock` gives "now" in whole Unix seconds.
    ProtectionSwitch(AgentRunState& state, RdpLogonMonitor* monitor, ConfigManager* config,
                     DriverManager* driverManager, std::function<void()> wake,
                     platform::IClock& clock = platform::SystemClock());
    ProtectionSwitch(const ProtectionSwitch&) = delete;
    ProtectionSwitch& operator=(const ProtectionSwitch&) = delete;

    // Off: true when the service runs and the driver's address rules were cleared (or its device
    // was not open). On: whether the service runs while a pause is in force, else whether the
    // driver is connected.
    bool SetProtectionEnabled(bool on);
    // Takes the flags and the effective pause deadline of a new runtime configuration; suspends the
    // enforcement while the pause is in force, else hands the Remote Desktop settings on (switched
    // off while protection is off).
    void ApplyRuntimeConfigState(const RuntimeConfigState& config);
    void SuspendEnforcement();

private:
    bool SwitchOff();
    bool SwitchOn();
    bool PauseInForce();
    // Clears the hash sets and then the address rules when the driver's device is open; the
    // result of clearing the rules, or nothing when the driver was left alone.
    std::optional<bool> ClearDriver();
    void Wake();

    AgentRunState& state_;
    RdpLogonMonitor* monitor_;
    ConfigManager* config_;
    DriverManager* driverManager_;
    std::function<void()> wake_;
    platform::IClock& clock_;
};

}  // namespace qvsky::service
