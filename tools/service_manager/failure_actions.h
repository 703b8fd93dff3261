// What the stand-in manager does when a service fails, as Windows' manager does it: the n-th failure
// since the count was last reset takes the n-th action and every later one the last action again;
// the count starts afresh once the service has not failed for the reset period.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/service_control/service_control.h"

namespace qvsky::service_manager {

// The failures counted since the manager started (not kept across its runs, as Windows counts
// since the system started).
struct FailureHistory {
    uint32_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> lastFailure;
};

// Counts a failure at `now` and answers the action it takes: none when there are no actions.
platform::ServiceFailureAction CountFailure(const platform::ServiceFailureActions& configured, FailureHistory& history,
                                            std::chrono::steady_clock::time_point now);

// Whether the end of a service's process is a failure: it ended without reporting stopped, or, with
// the non-crash flag, it reported stopped with an error exit code.
bool IsFailure(bool reportedStopped, uint32_t reportedExitCode, bool failureActionsOnNonCrash);

}  // namespace qvsky::service_manager
