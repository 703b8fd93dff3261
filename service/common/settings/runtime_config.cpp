/*
 * Keeps the service's runtime settings in step with the configuration file and with the updates
 * that the agent and the cloud send. Each public entry point holds mutex_, loads or saves through
 * the ConfigManager, and rebuilds the state from the store. BuildState first clamps an over-long
 * stored user pause and then computes the effective deadline. Publish compares the rebuilt state
 * with cached_ to set the change flags and then replaces cached_.
 */
#include "service/common/settings/runtime_config.h"

#include <limits>

#include "platform/file_write/file_write.h"

namespace qvsky::service {
namespace {

// Compares each field behind the update flags except localProtectionPausedUntilUnixSeconds. Only
// ApplyCloudStatus uses it, to decide whether anything visible changed.
bool SameState(const RuntimeConfigState& a, const RuntimeConfigState& b) {
    return a.debugMode == b.debugMode && a.verboseMode == b.verboseMode &&
           a.showBlockNotifications == b.showBlockNotifications &&
           a.protectionPausedUntilUnixSeconds == b.protectionPausedUntilUnixSeconds &&
           PausePoliciesEqual(a.protectionPausePolicy, b.protectionPausePolicy) &&
           RdpSettingsEqual(a.rdpBruteForceProtection, b.rdpBruteForceProtection);
}

}  // namespace

ConfigFileWriteTime GetConfigFileWriteTime(const std::string& path) {
    const platform::WriteTime time = platform::QueryFileWriteTime(path);
    if (time.error != 0) return {std::numeric_limits<int64_t>::min(), time.error};
    return {time.fileTime, 0};
}

RuntimeConfigCoordinator::RuntimeConfigCoordinator(ConfigManager* store, std::string configPath, LogCallback log,
                                                   platform::IClock& clock)
    : store_(store), configPath_(std::move(configPath)), log_(std::move(log)), clock_(clock) {}

void RuntimeConfigCoordinator::Log(const std::string& text) const {
    if (log_) log_("RuntimeConfig: " + text);
}

void RuntimeConfigCoordinator::RememberWriteTime() {
    const ConfigFileWriteTime time = GetConfigFileWriteTime(configPath_);
    // On failure the old remembered time stays, so the next ReloadIfChanged may see a difference
    // and reload the file.
    if (time.error == 0) rememberedWriteTime_ = time.fileTime;
}

// A timed pause is bounded by now plus the policy's maximum. Bounding it only when the deadline
// is worked out would move the bound with the clock, so a long pause would renew itself at every
// rebuild; the stored deadline is therefore cut to the bound once and saved.
void RuntimeConfigCoordinator::ClampStoredUserDeadline() {
    const ProtectionPausePolicy policy = store_->GetProtectionPausePolicy();
    const int64_t stored = store_->localProtectionPausedUntilUnixSeconds.load();
    // There is nothing to clamp when pausing is forbidden, no timed pause is allowed, or the
    // stored value is 0 (not paused) or negative (indefinite).
    if (!policy.userPauseAllowed || policy.maxPauseSeconds == 0 || stored <= 0) return;
    const int64_t bound = clock_.UnixSeconds() + static_cast<int64_t>(policy.maxPauseSeconds);
    // Example: a maximum of 3600 at now 1,000,000 gives a bound of 1,003,600. A stored 1,010,000
    // is saved as 1,003,600, and later rebuilds leave it alone once it is within the bound.
    if (stored <= bound) return;
    // The save takes a whole agent configuration, so the other agent fields are refilled from the
    // store's current values while only the deadline moves.
    agent_contract::AgentConfiguration configuration;
    configuration.debugMode = store_->debugMode.load();
    configuration.verboseMode = store_->verboseMode.load();
    configuration.showBlockNotifications = store_->showBlockNotifications.load();
    configuration.languageCode = store_->GetLanguageCode();
    configuration.localProtectionPausedUntilUnixSeconds = bound;
    if (store_->SaveConfig(configPath_, configuration)) {
        RememberWriteTime();
        Log("Pause deadline cut to the policy's maximum");
    }
}

RuntimeConfigState RuntimeConfigCoordinator::BuildState() {
    RuntimeConfigState state;
    if (store_ == nullptr) return state;
    ClampStoredUserDeadline();
    state.debugMode = store_->debugMode.load();
    state.verboseMode = store_->verboseMode.load();
    state.showBlockNotifications = store_->showBlockNotifications.load();
    state.protectionPausePolicy = store_->GetProtectionPausePolicy();
    state.localProtectionPausedUntilUnixSeconds = store_->localProtectionPausedUntilUnixSeconds.load();
    const int64_t now = clock_.UnixSeconds();
    // PauseDeadline caps the user part again, so the effective deadline stays bounded even when
    // the clamp's save failed.
    state.protectionPausedUntilUnixSeconds =
        PauseDeadline(state.protectionPausePolicy, state.localProtectionPausedUntilUnixSeconds,
                      store_->cloudProtectionPausedUntilUnixSeconds.load(), now);
    state.rdpBruteForceProtection = store_->GetRdpBruteForceSettings();
    return state;
}

void RuntimeConfigCoordinator::Publish(const RuntimeConfigState& state, RuntimeConfigUpdate& out) {
    out.state = state;
    // This flag is set unconditionally. ApplyCloudStatus replaces it afterwards with a real
    // comparison.
    out.changed = true;
    out.showBlockNotificationsChanged = state.showBlockNotifications != cached_.showBlockNotifications;
    out.pauseDeadlineChanged = state.protectionPausedUntilUnixSeconds != cached_.protectionPausedUntilUnixSeconds;
    out.pausePolicyChanged = !PausePoliciesEqual(state.protectionPausePolicy, cached_.protectionPausePolicy);
    out.rdpSettingsChanged = !RdpSettingsEqual(state.rdpBruteForceProtection, cached_.rdpBruteForceProtection);
    cached_ = state;
}

bool RuntimeConfigCoordinator::Reload(RuntimeConfigState& out) {
    const std::lock_guard lock(mutex_);
    if (store_ == nullptr) return false;
    // The write time is taken before loading, so an edit that lands during the load shows a newer
    // time and is picked up by the next ReloadIfChanged.
    RememberWriteTime();
    if (!store_->LoadConfig(configPath_)) return false;
    // Sets cached_ directly instead of going through Publish, so this state becomes the baseline
    // that later change flags compare against.
    cached_ = BuildState();
    out = cached_;
    Log("Runtime configuration loaded");
    return true;
}

RuntimeConfigUpdate RuntimeConfigCoordinator::ReloadIfChanged() {
    const std::lock_guard lock(mutex_);
    RuntimeConfigUpdate update;
    if (store_ == nullptr) return update;
    const ConfigFileWriteTime time = GetConfigFileWriteTime(configPath_);
    // An unreadable or unchanged write time means no reload, and the update keeps changed false.
    if (time.error != 0 || time.fileTime == rememberedWriteTime_) return update;
    if (!store_->LoadConfig(configPath_)) return update;
    // The time is remembered only after a successful load, so a failed load is retried on the next
    // poll.
    rememberedWriteTime_ = time.fileTime;
    Publish(BuildState(), update);
    Log("Runtime configuration reloaded after a change of the file");
    return update;
}

bool RuntimeConfigCoordinator::ApplyAgentConfiguration(const agent_contract::AgentConfiguration& configuration,
                                                       RuntimeConfigUpdate& out) {
    const std::lock_guard lock(mutex_);
    out = RuntimeConfigUpdate{};
    if (store_ == nullptr || !store_->SaveConfig(configPath_, configuration)) return false;
    // Recording the time of the service's own save keeps ReloadIfChanged from reloading it as an
    // outside edit.
    RememberWriteTime();
    Publish(BuildState(), out);
    Log("Agent configuration applied");
    return true;
}

bool RuntimeConfigCoordinator::ApplyDisplayPreferences(const agent_contract::DesktopDisplayPreferences& preferences,
                                                       RuntimeConfigUpdate& out) {
    const std::lock_guard lock(mutex_);
    out = RuntimeConfigUpdate{};
    if (store_ == nullptr || !store_->SaveDesktopDisplayPreferences(configPath_, preferences)) return false;
    RememberWriteTime();
    Publish(BuildState(), out);
    Log("Desktop display preferences applied");
    return true;
}

bool RuntimeConfigCoordinator::ApplyCloudStatus(const CloudStatusResult& result, RuntimeConfigUpdate& out) {
    const std::lock_guard lock(mutex_);
    out = RuntimeConfigUpdate{};
    if (store_ == nullptr) return false;
    const ProtectionPausePolicy current = store_->GetProtectionPausePolicy();
    const int64_t user = store_->localProtectionPausedUntilUnixSeconds.load();
    const int64_t storedCloud = store_->cloudProtectionPausedUntilUnixSeconds.load();
    const int64_t now = clock_.UnixSeconds();
    // The stored cloud deadline is normalised first, so an expired one reads as 0 when the old and
    // new effective deadlines are compared.
    const int64_t cloudNow = NormalizePauseDeadline(storedCloud, now);
    const ProtectionPausePolicy next =
        result.pausePolicyPresent
            ? NormalizePausePolicy({result.userPauseAllowed, result.maxPauseSeconds, result.indefinitePauseAllowed})
            : current;
    // Example: user 0, stored cloud 1,005,000, and the cloud now sends 0 at now 1,000,000. Then
    // newCloud is 0, cloudChanged is true, and the effective deadline goes from 1,005,000 to 0.
    const int64_t oldEffective = PauseDeadline(current, user, cloudNow, now);
    const int64_t newCloud =
        result.cloudPauseDeadlinePresent ? NormalizePauseDeadline(result.cloudPauseDeadline, now) : cloudNow;
    const int64_t newEffective = PauseDeadline(next, user, newCloud, now);
    const bool policyChanged = result.pausePolicyPresent && !PausePoliciesEqual(next, current);
    const bool cloudChanged = newCloud != storedCloud;
    const bool effectiveChanged = newEffective != oldEffective;
    // When no cloud deadline was sent and nothing differs, nothing is saved and the cached state
    // is returned with changed false.
    if (!result.cloudPauseDeadlinePresent && !policyChanged && !cloudChanged && !effectiveChanged) {
        out.state = cached_;
        return true;
    }
    const std::optional<ProtectionPausePolicy> policyToSave =
        result.pausePolicyPresent ? std::optional(next) : std::nullopt;
    const std::optional<int64_t> deadlineToSave =
        result.cloudPauseDeadlinePresent || cloudChanged ? std::optional(newCloud) : std::nullopt;
    if (!store_->SaveCloudPausePolicy(configPath_, policyToSave, deadlineToSave)) return false;
    RememberWriteTime();
    const RuntimeConfigState previous = cached_;
    Publish(BuildState(), out);
    // Replaces Publish's unconditional true, so a save that leaves every compared field as it was
    // reports no change.
    out.changed = !SameState(out.state, previous);
    Log("Cloud pause settings applied");
    return true;
}

}  // namespace qvsky::service
