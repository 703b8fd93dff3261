// The orchestrator that the policy sync cycle calls with a parsed reply: apply it to the cache, bring
// the driver in line, then hand the result to the work loop's flush step.
#pragma once

#include <cstdint>
#include <mutex>

#include "service/cloud/enforcement_refresh.h"
#include "service/cloud/work_loop.h"

namespace qvsky::service {

class PolicyUpdateApplier {
public:
    PolicyUpdateApplier(EnforcementSynchronizer* synchronizer, PolicyCacheCoordinator* coordinator,
                        ResetEnforcementRefresher* resetRefresher, IncrementalEnforcementRefresher* incrementalRefresher,
                        WorkLoop* workLoop)
        : synchronizer_(synchronizer),
          coordinator_(coordinator),
          resetRefresher_(resetRefresher),
          incrementalRefresher_(incrementalRefresher),
          workLoop_(workLoop) {}

    // Returns 1 when it stopped because a stop was requested (the flush is then skipped), else 0.
    // The two times and the three flags belong to the work loop and must not be null.
    // The run mutex is held for the cache apply and the flush, never during driver calls.
    // `cacheApplyFailed`, when given, tells whether the reply could not be written to the cache or
    // its digest did not match, so the cycle does not report such a reply as a success.
    int Apply(BinaryDataOperations& batch, const PolicyCacheAccess& cache, std::mutex& runMutex, int64_t now,
              int64_t* lastTime, int64_t* lastRebuild, bool hourlyRebuildDue, bool verbose, uint32_t perSetLimit,
              bool* connectedThisStep, bool* enforcementConnected, bool* enforcementPopulated,
              const EnforcementEnabler& enabler, const EnforcementConnector& connector,
              const EnforcementConnectedCheck& connectedCheck, const EnforcementClientProvider& clientProvider,
              const StopRequested& stopRequested, bool* cacheApplyFailed = nullptr);

private:
    EnforcementSynchronizer* synchronizer_;
    PolicyCacheCoordinator* coordinator_;
    ResetEnforcementRefresher* resetRefresher_;
    IncrementalEnforcementRefresher* incrementalRefresher_;
    WorkLoop* workLoop_;
};

}  // namespace qvsky::service
