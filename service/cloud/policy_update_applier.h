// The orchestrator that the policy sync cycle calls with a parsed reply: apply it to the cache, bring
// the driver in line, then hand the result to the work loop's flush step.
#pragma once

#include <cstdint>
#include <mutex>

#include "service/cloud/enforcement_refresh.h"
#include "service/cloud/work_loop.h"

namespace qvsky::service {

// The work loop's run state and driver link as a policy update reaches them. The times and flags
// are advanced in place.
struct PolicyApplyContext {
    PolicyCacheAccess& cache;
    // Held for the cache apply and the flush, never during driver calls.
    std::mutex& runMutex;
    PolicyCacheTimes& times;
    EnforcementFlags& flags;
    const EnforcementLink& enforcement;
    const StopRequested& stopRequested;
    bool verbose = false;
    uint32_t perSetLimit = EnforcementPerSetLimit;
};

struct PolicyApplyResult {
    // Exit when it stopped because a stop was requested; the flush is then skipped.
    WorkLoopIterationOutcome outcome = WorkLoopIterationOutcome::Continue;
    // False when the reply could not be written to the cache or its digest did not match, so the
    // cycle does not report such a reply as a success.
    bool cacheApplied = false;
};

class PolicyUpdateApplier {
public:
    PolicyUpdateApplier(EnforcementSynchronizer* synchronizer, PolicyCacheCoordinator* coordinator,
                        ResetEnforcementRefresher* resetRefresher,
                        IncrementalEnforcementRefresher* incrementalRefresher, WorkLoop* workLoop)
        : synchronizer_(synchronizer),
          coordinator_(coordinator),
          resetRefresher_(resetRefresher),
          incrementalRefresher_(incrementalRefresher),
          workLoop_(workLoop) {}

    PolicyApplyResult Apply(BinaryDataOperations& batch, int64_t now, bool hourlyRebuildDue,
                            const PolicyApplyContext& context);

private:
    EnforcementSynchronizer* synchronizer_;
    PolicyCacheCoordinator* coordinator_;
    ResetEnforcementRefresher* resetRefresher_;
    IncrementalEnforcementRefresher* incrementalRefresher_;
    WorkLoop* workLoop_;
};

}  // namespace qvsky::service
