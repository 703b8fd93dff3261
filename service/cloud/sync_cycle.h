// One policy sync cycle as the service wires it: the data request and the parser of its reply, the
// fetcher, the policy synchronizer, the apply with its cache coordinator and driver refreshers, the
// flush step and its rebuild bookkeeping, and beside them the start-up cache load and the
// coordinator that reloads the driver on a new connection. It is built from the cache tables, the
// log and the clock; the driver and the run state (cache slot, times, flags) come with each cycle.
// The components are declared in the composition root's member order and built in its step order,
// so that teardown runs in the reverse of the member order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "service/cloud/data_processor.h"
#include "service/cloud/policy_data_request.h"
#include "service/cloud/policy_update_applier.h"

namespace qvsky::service {

// Where the data requests go and what they carry besides the identity and version.
struct PolicyDataEndpoint {
    // The cloud API host.
    std::u16string host;
    CredentialSource credential;
    // The client description query for a version text.
    std::function<std::string(const std::string& version)> clientDescription;
};

class SyncCycle {
public:
    // `cacheTables` must outlive the cycle.
    SyncCycle(IPersistentEnforcementPolicyCacheBackend& cacheTables, PolicyDataEndpoint endpoint, LogCallback log,
              VerboseLogCallback verbose, platform::IClock& clock = platform::SystemClock());
    SyncCycle(const SyncCycle&) = delete;
    SyncCycle& operator=(const SyncCycle&) = delete;

    // One cycle over the run state in `context`; Exit when it ended because a stop was requested.
    WorkLoopIterationOutcome Run(const std::string& identity, const std::string& version,
                                 const PolicyApplyContext& context, const SyncStateObserver& observer);

    // The access to a run state's cache slot, over this cycle's cache tables.
    PolicyCacheSlotAccess CacheAccess(std::unique_ptr<IPersistentEnforcementPolicyCache>& slot);

    // The start-up load of the cache into the driver, and the reload on a new driver connection:
    // the work loop's preparation and status step use them.
    PolicyCacheLoader& Loader() { return *policyCacheLoader_; }
    PolicyCacheCoordinator& EnsureCoordinator() { return *ensureCoordinator_; }
    // The cycle itself, for the status step that runs it once a pass.
    PolicySynchronizer& Synchronizer() { return *policySynchronizer_; }

private:
    IPersistentEnforcementPolicyCacheBackend& cacheTables_;

    std::unique_ptr<DataProcessor> dataProcessor_;
    std::unique_ptr<PolicyCacheCoordinator> ensureCoordinator_;
    std::unique_ptr<ResetEnforcementRefresher> resetEnforcementRefresher_;
    std::unique_ptr<IncrementalEnforcementRefresher> incrementalEnforcementRefresher_;
    std::unique_ptr<PolicyCacheCoordinator> applyCoordinator_;
    std::unique_ptr<PolicyUpdateApplier> policyUpdateApplier_;
    std::unique_ptr<PolicyDataApiClient> policyDataApiClient_;
    std::unique_ptr<EnforcementSynchronizer> enforcementSynchronizer_;
    std::unique_ptr<PolicySynchronizer> policySynchronizer_;
    std::unique_ptr<PolicyFetcher> policyFetcher_;
    std::unique_ptr<PolicyCacheLoader> policyCacheLoader_;
    std::unique_ptr<WorkLoop> workLoop_;
    std::unique_ptr<PolicyRebuildTracker> policyRebuildTracker_;
};

}  // namespace qvsky::service
