// The wiring of the sync cycle. Each component gets pointers to those built before it and the
// callbacks that reach the rest, as the composition root connects them.
#include "service/cloud/sync_cycle.h"

namespace qvsky::service {

// The parts are built in dependency order: each constructor below receives raw pointers only to
// parts already made. Those pointers stay valid only while this SyncCycle owns the objects they
// point to.
SyncCycle::SyncCycle(IPersistentEnforcementPolicyCacheBackend& cacheTables, PolicyDataEndpoint endpoint,
                     LogCallback log, VerboseLogCallback verbose, platform::IClock& clock)
    : cacheTables_(cacheTables) {
    // The processor comes first because the fetcher's parse lambda captures its raw pointer.
    dataProcessor_ = std::make_unique<DataProcessor>(log);
    // Only the host and the client description move out of `endpoint` here; the credential is
    // moved separately into the fetcher below.
    policyDataApiClient_ = std::make_unique<PolicyDataApiClient>(log, verbose, std::move(endpoint.host),
                                                                 std::move(endpoint.clientDescription));
    enforcementSynchronizer_ = std::make_unique<EnforcementSynchronizer>(log);
    // This coordinator and the one built for the applier are two separate instances over the same
    // synchronizer. This one is handed out by EnsureCoordinator(); the other is used only by the
    // applier.
    ensureCoordinator_ = std::make_unique<PolicyCacheCoordinator>(enforcementSynchronizer_.get(), log);
    resetEnforcementRefresher_ = std::make_unique<ResetEnforcementRefresher>(log);
    incrementalEnforcementRefresher_ = std::make_unique<IncrementalEnforcementRefresher>(log, verbose);
    applyCoordinator_ = std::make_unique<PolicyCacheCoordinator>(enforcementSynchronizer_.get(), log);
    // The fetcher knows the client and the processor only through these two lambdas. Each lambda
    // captures a non-owning pointer, so it must not be called after this cycle is destroyed.
    policyFetcher_ = std::make_unique<PolicyFetcher>(
        std::move(endpoint.credential),
        [client = policyDataApiClient_.get()](const std::string& credential, const std::string& identity,
                                              const std::string& version, int64_t since, bool hourlyRebuildDue) {
            return client->FetchPolicyData(credential, identity, version, since, hourlyRebuildDue);
        },
        [processor = dataProcessor_.get()](const std::string& body, BinaryDataOperations& out) {
            return processor->ProcessBinaryDataResponse(body, out);
        },
        log);
    // The loader receives the address of the same backend whose reference the constructor stored.
    policyCacheLoader_ = std::make_unique<PolicyCacheLoader>(&cacheTables_, enforcementSynchronizer_.get(), log);
    policyRebuildTracker_ = std::make_unique<PolicyRebuildTracker>(log);
    // The lambda captures the constructor's `cacheTables` reference, which names the same object
    // as `cacheTables_`. That backend must outlive the cycle for the lambda to stay usable.
    workLoop_ = std::make_unique<WorkLoop>(
        policyRebuildTracker_.get(), [&cacheTables] { cacheTables.DeleteCacheFile(); }, log, verbose);
    policyUpdateApplier_ = std::make_unique<PolicyUpdateApplier>(
        enforcementSynchronizer_.get(), applyCoordinator_.get(), resetEnforcementRefresher_.get(),
        incrementalEnforcementRefresher_.get(), workLoop_.get());
    // The synchronizer is built last because it needs the tracker, the fetcher and the applier.
    policySynchronizer_ = std::make_unique<PolicySynchronizer>(policyRebuildTracker_.get(), policyFetcher_.get(),
                                                               policyUpdateApplier_.get(), log, clock);
}

WorkLoopIterationOutcome SyncCycle::Run(const std::string& identity, const std::string& version,
                                        const PolicyApplyContext& context, const SyncStateObserver& observer) {
    // Run keeps no state of its own: the caller's context carries the run state into the
    // synchronizer.
    return policySynchronizer_->RunSyncCycle(identity, version, context, observer);
}

PolicyCacheSlotAccess SyncCycle::CacheAccess(std::unique_ptr<IPersistentEnforcementPolicyCache>& slot) {
    // The slot stays the caller's; the access only pairs it with this cycle's tables.
    return PolicyCacheSlotAccess(&cacheTables_, slot);
}

}  // namespace qvsky::service
