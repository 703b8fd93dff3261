/*
 * Folds a configuration into a copy of the cached AgentStatus. The overload taking an explicit
 * time does all the work, so tests can pin the clock. The other overload reads the system clock in
 * whole seconds since the epoch and delegates to it.
 */
#include "desktop/shell/status_projection.h"

#include <chrono>

namespace qvsky::desktop {

using agent_contract::AgentConfiguration;
using agent_contract::AgentStatus;
using agent_contract::ProtectionState;

// IsProtectionStateWord in status_texts.cpp recognises these same words in lowercase, so this
// status text counts as a state word there.
std::string ProtectionStateWord(ProtectionState state) {
    switch (state) {
        case ProtectionState::Protected:
            return "Protected";
        case ProtectionState::NotProtected:
            return "Not Protected";
        case ProtectionState::Starting:
            return "Starting";
        case ProtectionState::Stopping:
            return "Stopping";
        case ProtectionState::Degraded:
            return "Degraded";
        case ProtectionState::Paused:
            return "Paused";
        default:
            return "Unknown";
    }
}

AgentStatus ProjectConfigurationIntoStatus(AgentStatus status, const AgentConfiguration& configuration,
                                           int64_t nowUnixSeconds) {
    status.notificationsEnabled = configuration.showBlockNotifications;
    status.debugMode = configuration.debugMode;
    status.verboseMode = configuration.verboseMode;
    // Normalizes the deadline: any negative value becomes -1 (paused until resumed), a future time
    // is kept, and a time at or before now, 0 included, becomes 0 (no pause). With now =
    // 1,800,000,000, a deadline of -7 gives -1, and a deadline equal to now gives 0.
    const int64_t pausedUntil = configuration.localProtectionPausedUntilUnixSeconds;
    if (pausedUntil < 0) {
        status.protectionPausedUntilUnixSeconds = -1;
    } else if (pausedUntil > nowUnixSeconds) {
        status.protectionPausedUntilUnixSeconds = pausedUntil;
    } else {
        status.protectionPausedUntilUnixSeconds = 0;
    }
    const ProtectionState state = status.protectionState;
    // Both -1 and a future deadline count as paused. Only Protected, Starting and Degraded switch
    // to Paused, with enforcement cleared. NotProtected, Stopping and other states keep their
    // state and text but still take the normalized deadline.
    if (status.protectionPausedUntilUnixSeconds != 0) {
        if (state == ProtectionState::Protected || state == ProtectionState::Starting ||
            state == ProtectionState::Degraded) {
            status.protectionState = ProtectionState::Paused;
            status.enforcementAvailable = false;
            status.statusText = ProtectionStateWord(ProtectionState::Paused);
        }
    } else if (state == ProtectionState::Paused) {
        status.protectionState = status.enforcementAvailable ? ProtectionState::Protected : ProtectionState::Degraded;
        status.statusText = ProtectionStateWord(status.protectionState);
    }
    return status;
}

AgentStatus ProjectConfigurationIntoStatus(AgentStatus status, const AgentConfiguration& configuration) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ProjectConfigurationIntoStatus(std::move(status), configuration, now);
}

}  // namespace qvsky::desktop
