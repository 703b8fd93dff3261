/*
 * Keeps a per-service failure count and picks the configured action for each new failure;
 * IsFailure decides whether a process end counts at all. A caller first checks IsFailure and then
 * calls CountFailure, which both updates the shared FailureHistory and answers the action.
 */
#include "tools/service_manager/failure_actions.h"

#include <algorithm>

namespace qvsky::service_manager {

platform::ServiceFailureAction CountFailure(const platform::ServiceFailureActions& configured, FailureHistory& history,
                                            std::chrono::steady_clock::time_point now) {
    // The reset is judged from the previous failure, before this one is counted. With a period of
    // 3600 s, failures at 0 s and 3600 s make the second one count as 1 again, while 3599 s makes
    // it count as 2.
    if (history.lastFailure && configured.resetPeriodSeconds != platform::kFailureCountNeverReset &&
        now - *history.lastFailure >= std::chrono::seconds(configured.resetPeriodSeconds)) {
        history.count = 0;
    }
    // The count stops at UINT32_MAX rather than wrapping to 0, which would make the index below
    // underflow.
    if (history.count < UINT32_MAX) ++history.count;
    history.lastFailure = now;
    if (configured.actions.empty()) return {};
    // The count is at least 1 here, so the subtraction cannot go below zero; with three actions,
    // failure 5 gives min(5, 3) - 1 = 2, the last action.
    const size_t index = std::min<size_t>(history.count, configured.actions.size()) - 1;
    return configured.actions[index];
}

bool IsFailure(bool reportedStopped, uint32_t reportedExitCode, bool failureActionsOnNonCrash) {
    // A process that never reported stopped is a failure whatever its exit code; a reported stop
    // is one only with the flag and a non-zero code.
    return !reportedStopped || (failureActionsOnNonCrash && reportedExitCode != 0);
}

}  // namespace qvsky::service_manager
