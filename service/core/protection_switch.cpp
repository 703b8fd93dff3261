// Switching protection off and on, a new runtime configuration's pause, and the suspension of the
// enforcement that both share.
#include "service/core/protection_switch.h"

#include "service/common/settings/pause_policy.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/rdp_logon_monitor.h"

namespace qvsky::service {

ProtectionSwitch::ProtectionSwitch(AgentRunState& state, RdpLogonMonitor* monitor, ConfigManager* config,
                                   DriverManager* driverManager, std::function<void()> wake, platform::IClock& clock)
    : state_(state),
      monitor_(monitor),
      config_(config),
      driverManager_(driverManager),
      wake_(std::move(wake)),
      clock_(clock) {}

bool ProtectionSwitch::SetProtectionEnabled(bool on) { return on ? SwitchOn() : SwitchOff(); }

bool ProtectionSwitch::SwitchOff() {
    state_.protectionEnabled.store(false);
    bool result = true;
    if (monitor_ != nullptr) {
        RdpBruteForceProtectionSettings settings =
            config_ != nullptr ? config_->GetRdpBruteForceSettings() : RdpBruteForceProtectionSettings{};
        settings.enabled = false;
        monitor_->ApplySettings(settings);
    }
    if (const std::optional<bool> cleared = ClearDriver()) result = *cleared;
    // Before the runtime has started there is nothing the switch could have taken down for good.
    if (!state_.serviceRunning.load()) result = false;
    // The work loop's next pass runs at once, now without a driver client.
    Wake();
    return result;
}

bool ProtectionSwitch::SwitchOn() {
    state_.protectionEnabled.store(true);
    bool result = state_.serviceRunning.load();
    if (PauseInForce()) {
        // The pause outlives the switch: the enforcement stays down until the deadline passes.
        SuspendEnforcement();
    } else {
        if (monitor_ != nullptr && config_ != nullptr) monitor_->ApplySettings(config_->GetRdpBruteForceSettings());
        if (driverManager_ != nullptr) {
            driverManager_->Enable();
            // Another thread may have connected meanwhile; a failed connect is retried by the work
            // loop's driver gate on its later passes.
            result = driverManager_->Connect() || driverManager_->GetStatus().connected;
        }
    }
    Wake();
    return result;
}

void ProtectionSwitch::ApplyRuntimeConfigState(const RuntimeConfigState& config) {
    state_.debugMode.store(config.debugMode);
    state_.verboseMode.store(config.verboseMode);
    state_.showBlockNotifications.store(config.showBlockNotifications);
    // The deadline was bounded by the pause policy when the configuration was built; only its form
    // is settled here (-1 until resumed, 0 once reached).
    state_.protectionPausedUntil.store(
        NormalizePauseDeadline(config.protectionPausedUntilUnixSeconds, clock_.UnixSeconds()));
    if (PauseInForce()) {
        SuspendEnforcement();
        return;
    }
    if (monitor_ != nullptr) {
        RdpBruteForceProtectionSettings settings = config.rdpBruteForceProtection;
        if (!state_.protectionEnabled.load()) settings.enabled = false;
        monitor_->ApplySettings(settings);
    }
}

void ProtectionSwitch::SuspendEnforcement() {
    if (monitor_ != nullptr && config_ != nullptr) {
        RdpBruteForceProtectionSettings settings = config_->GetRdpBruteForceSettings();
        settings.enabled = false;
        // The monitor stops counting failures and removes every ban it holds from the driver.
        monitor_->ApplySettings(settings);
    }
    ClearDriver();
}

bool ProtectionSwitch::PauseInForce() {
    // A fresh "now" for every test: the deadline may have passed since it was stored.
    return IsPauseInForce(state_.protectionPausedUntil.load(), clock_.UnixSeconds());
}

std::optional<bool> ProtectionSwitch::ClearDriver() {
    if (driverManager_ == nullptr) return std::nullopt;
    // The shared reference keeps the client alive even if the watcher replaces it meanwhile.
    const std::shared_ptr<agent_contract::IEnforcementClient> client = driverManager_->GetInterface();
    // A closed device is left alone: its tables are reloaded after the next connection anyway.
    if (!client || !client->IsOpen()) return std::nullopt;
    client->ClearHashes();
    const bool rulesCleared = client->ClearIpRules();
    // After the clear: a pass that sees the new generation loads after the clear, and a pass that
    // began before it is followed by one that sees it, even when protection is on again by then.
    driverManager_->MarkEmptied();
    return rulesCleared;
}

void ProtectionSwitch::Wake() {
    if (wake_) wake_();
}

}  // namespace qvsky::service
