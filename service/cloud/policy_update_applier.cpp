// Every driver callback asks the provider for the client of the moment, so a client that goes away
// midway (protection switched off, a pause) turns the remaining driver calls into no-ops.
#include "service/cloud/policy_update_applier.h"

namespace qvsky::service {

int PolicyUpdateApplier::Apply(BinaryDataOperations& batch, const PolicyCacheAccess& cache, std::mutex& runMutex,
                               int64_t now, int64_t* lastTime, int64_t* lastRebuild, bool hourlyRebuildDue,
                               bool verbose, uint32_t perSetLimit, bool* connectedThisStep,
                               bool* enforcementConnected, bool* enforcementPopulated,
                               const EnforcementEnabler& enabler, const EnforcementConnector& connector,
                               const EnforcementConnectedCheck& connectedCheck,
                               const EnforcementClientProvider& clientProvider, const StopRequested& stopRequested,
                               bool* cacheApplyFailed) {
    auto stopping = [&] { return stopRequested && stopRequested(); };
    if (stopping()) return 1;
    if (enabler) enabler();

    CacheApplyResult result{false, false, false, true, false, false};
    {
        std::lock_guard lock(runMutex);
        if (coordinator_ != nullptr) result = coordinator_->ApplyAndVerify(cache, batch, *lastTime);
    }

    const bool applied = result.applied && !result.failed;
    if (cacheApplyFailed != nullptr) *cacheApplyFailed = !applied;
    const EnforcementPolicyCacheSnapshot current = cache.snapshot ? cache.snapshot() : EnforcementPolicyCacheSnapshot{};
    EnforcementPolicyCacheSnapshot masked;
    masked.open = applied && current.open;
    masked.ipCount = applied ? current.ipCount : 0;
    masked.domainCount = applied ? current.domainCount : 0;
    const bool removals = applied && !batch.reset && (!batch.ipRemove.empty() || !batch.domainRemove.empty());

    auto client = [&clientProvider] {
        return clientProvider ? clientProvider() : std::shared_ptr<agent_contract::IEnforcementClient>();
    };
    const std::function<void()> clear = [&] {
        if (auto c = client()) c->ClearHashes();
    };
    const DriverCountsCallback counts = [&]() -> EnforcementCountsSnapshot {
        auto c = client();
        _HASH_COUNTS driver{};
        if (!c || !c->GetHashCounts(driver)) return {};
        return {true, driver.IpItems, driver.DomainItems};
    };
    DriverContextCallback load, verify, reload, sendAdditions;
    if (synchronizer_ != nullptr) {
        load = [&](const std::string& context) {
            auto c = client();
            synchronizer_->PopulateEnforcementFromPolicyCache(c.get(), cache, context);
        };
        verify = [&](const std::string& context) {
            auto c = client();
            synchronizer_->VerifyDriverCounts(c.get(), cache, context);
        };
        reload = [&](const std::string& context) {
            auto c = client();
            synchronizer_->RepopulateDriver(c.get(), cache, context);
        };
        sendAdditions = [&](const std::string& context) {
            auto c = client();
            synchronizer_->ApplyToDriver(c.get(), batch.ipAdd, batch.domainAdd, context);
        };
    }

    if (resetRefresher_ != nullptr &&
        resetRefresher_->Refresh(applied && result.fullReplacement, applied && batch.reset,
                                 applied && hourlyRebuildDue, masked, connectedThisStep, enforcementConnected,
                                 enforcementPopulated, connector, connectedCheck, clear, counts, load, verify, reload,
                                 stopRequested) == 1) {
        return 1;
    }

    // Connects the driver unless this step did already; false when that failed.
    auto ensureConnected = [&] {
        if (*connectedThisStep || (connectedCheck && connectedCheck())) return true;
        if (!connector || !connector()) return false;
        *connectedThisStep = true;
        *enforcementConnected = true;
        return true;
    };

    if (removals && !hourlyRebuildDue) {
        if (!ensureConnected()) {
            *enforcementPopulated = false;
        } else {
            if (stopping()) return 1;
            if (reload) reload(kRemovalRebuildContext);
            *enforcementPopulated = true;
        }
    } else if (applied && !batch.reset && !hourlyRebuildDue && !removals) {
        if (ensureConnected() && incrementalRefresher_ != nullptr &&
            incrementalRefresher_->Refresh(masked, batch, enforcementPopulated, perSetLimit, verbose, counts, reload,
                                           sendAdditions, stopRequested) == 1) {
            return 1;
        }
    }

    std::lock_guard lock(runMutex);
    if (workLoop_ != nullptr) {
        workLoop_->FlushPolicyCache(MakeFlushCallbacks(cache), batch, result.applied, result.cacheModified,
                                    result.failed, result.digestMismatch, &result.resetApplied, hourlyRebuildDue, now,
                                    lastTime, lastRebuild);
    }
    return 0;
}

}  // namespace qvsky::service
