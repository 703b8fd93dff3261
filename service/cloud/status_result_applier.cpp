// The effects of a status poll.
#include "service/cloud/status_result_applier.h"

namespace qvsky::service {

void StatusResultApplier::Log(const std::string& line) const {
    if (log_) log_(line);
}

// The listener gets the whole state on every changed update. The log line and display hook run
// only when the block-notification flag itself changed.
void StatusResultApplier::Publish(const RuntimeConfigUpdate& update, const RuntimeConfigStateListener& listener,
                                  const DisplayHook& display) const {
    if (listener) listener(update.state);
    if (!update.showBlockNotificationsChanged) return;
    const bool shown = update.state.showBlockNotifications;
    Log(shown ? "StatusSync: Block notifications are now shown to the user"
              : "StatusSync: Block notifications are now hidden from the user");
    if (display) display(shown);
}

StatusApplyOutcome StatusResultApplier::Apply(const StatusStepResult& result,
                                              const RuntimeConfigStateListener& listener,
                                              const CloudStatusApplier& cloudStatus, const DisplayHook& display,
                                              const UpdateMonitorLauncher& launcher,
                                              const StopRequested& stopRequested) const {
    // The poll's own config update is published before the cloud status is stored, so the listener
    // can be called twice in one Apply.
    if (result.configUpdate.changed) Publish(result.configUpdate, listener, display);

    if (result.statusQueried) {
        Log("StatusSync: Cloud status query completed");
        if (cloudStatus) {
            // Starts from an empty update on each call, so only what the cloud status changed is
            // published and logged.
            RuntimeConfigUpdate update;
            if (cloudStatus(result.status, update)) {
                if (update.changed) Publish(update, listener, display);
                if (update.pausePolicyChanged || update.pauseDeadlineChanged) {
                    Log("StatusSync: Cloud pause policy or deadline stored");
                }
            } else {
                Log("StatusSync: Storing the cloud status failed");
            }
        }
        // Logged whether or not storing the status succeeded.
        if (!result.statusAccepted) {
            Log("StatusSync: The cloud did not accept the status query (outcome " +
                std::to_string(result.status.outcome) + ")");
        }
    }

    if (!result.updateStaged) return StatusApplyOutcome::Done;
    // A stop leaves the staged setup program where it is for the next start.
    if (stopRequested && stopRequested()) return StatusApplyOutcome::EndLoop;
    // Without a launcher, a default-built result decides the outcome, and its error text is logged
    // as it stands.
    const LaunchUpdateResult launch = launcher ? launcher(result.stagedInstallerPath) : LaunchUpdateResult{};
    if (launch.handedOff) {
        Log("StatusSync: Update handed over");
        return StatusApplyOutcome::EndLoop;
    }
    Log("StatusSync: Update hand-off failed: " + launch.errorText);
    // The caller defers the update check, so the setup program is fetched again.
    return StatusApplyOutcome::HandOffFailed;
}

}  // namespace qvsky::service
