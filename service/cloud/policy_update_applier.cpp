// Every driver operation asks the provider for the client of the moment, so a client that goes away
// midway (protection switched off, a pause) turns the remaining driver calls into no-ops.
#include "service/cloud/policy_update_applier.h"

namespace qvsky::service {
namespace {

// The refreshers' driver operations over the synchronizer, the cache and the batch of this update.
class ProvidedClientOperations : public IEnforcementDriverOperations {
public:
    // Holds references to the provider, cache and batch, so it lives only inside one Apply call.
    ProvidedClientOperations(EnforcementSynchronizer* synchronizer, const EnforcementClientProvider& clientProvider,
                             const PolicyCacheAccess& cache, const BinaryDataOperations& batch)
        : synchronizer_(synchronizer), clientProvider_(clientProvider), cache_(cache), batch_(batch) {}

    void Clear() override {
        if (auto c = Client()) c->ClearHashes();
    }
    // No client, or a failed count query, gives the default snapshot; otherwise the flag is set
    // with the driver's two counts.
    EnforcementCountsSnapshot Counts() override {
        auto c = Client();
        _HASH_COUNTS driver{};
        if (!c || !c->GetHashCounts(driver)) return {};
        return {true, driver.IpItems, driver.DomainItems};
    }
    bool Load(const std::string& context) override {
        // Without a synchronizer these operations do nothing or report false; with one, the client
        // pointer is passed even when the provider gave none.
        if (synchronizer_ == nullptr) return false;
        auto c = Client();
        return synchronizer_->PopulateEnforcementFromPolicyCache(c.get(), cache_, context);
    }
    void Verify(const std::string& context) override {
        if (synchronizer_ == nullptr) return;
        auto c = Client();
        synchronizer_->VerifyDriverCounts(c.get(), cache_, context);
    }
    bool Reload(const std::string& context) override {
        if (synchronizer_ == nullptr) return false;
        auto c = Client();
        return synchronizer_->RepopulateDriver(c.get(), cache_, context);
    }
    void SendAdditions(const std::string& context) override {
        if (synchronizer_ == nullptr) return;
        auto c = Client();
        // Only the batch's additions are sent; removals go through Reload instead.
        synchronizer_->ApplyToDriver(c.get(), batch_.ipAdd, batch_.domainAdd, context);
    }

private:
    std::shared_ptr<agent_contract::IEnforcementClient> Client() const {
        // Asked afresh on every operation, so a client that disappears mid-apply is seen by the
        // next call.
        return clientProvider_ ? clientProvider_() : nullptr;
    }

    EnforcementSynchronizer* synchronizer_;
    const EnforcementClientProvider& clientProvider_;
    const PolicyCacheAccess& cache_;
    const BinaryDataOperations& batch_;
};

}  // namespace

// Order: stop check, enabler, cache apply under runMutex, reset refresher, then one of removal
// reload or incremental refresh, then the flush under runMutex. Any stop seen on the way returns
// Exit before the flush.
PolicyApplyResult PolicyUpdateApplier::Apply(BinaryDataOperations& batch, int64_t now, bool hourlyRebuildDue,
                                             const PolicyApplyContext& context) {
    constexpr PolicyApplyResult kStopped{WorkLoopIterationOutcome::Exit, false};
    const EnforcementLink& enforcement = context.enforcement;
    EnforcementFlags& flags = context.flags;
    auto stopping = [&] { return context.stopRequested && context.stopRequested(); };
    if (stopping()) return kStopped;
    if (enforcement.enabler) enforcement.enabler();

    // This default stands when no coordinator is set.
    CacheApplyResult result{false, false, false, true, false, false};
    {
        std::lock_guard lock(context.runMutex);
        if (coordinator_ != nullptr) {
            result = coordinator_->ApplyAndVerify(context.cache, batch, context.times.lastTime);
        }
    }

    // A write that reports failure counts as not applied even when its applied flag is set.
    const bool applied = result.applied && !result.failed;
    const EnforcementPolicyCacheSnapshot current = context.cache.snapshot();
    EnforcementPolicyCacheSnapshot masked;
    // When not applied the refreshers see a closed, empty cache: a failed apply over 10 cached
    // addresses hands them ipCount 0, so nothing stale is loaded.
    masked.open = applied && current.open;
    masked.ipCount = applied ? current.ipCount : 0;
    masked.domainCount = applied ? current.domainCount : 0;
    // Only an incremental batch with removals counts; a reset batch replaces everything anyway.
    const bool removals = applied && !batch.reset && (!batch.ipRemove.empty() || !batch.domainRemove.empty());

    ProvidedClientOperations driver(synchronizer_, enforcement.clientProvider, context.cache, batch);
    if (resetRefresher_ != nullptr) {
        // Every trigger is gated on applied, so a failed apply cannot start a reset or rebuild of
        // the driver.
        const ResetRefreshContext reset{.fullReplacement = applied && result.fullReplacement,
                                        .reset = applied && batch.reset,
                                        .hourlyRebuildDue = applied && hourlyRebuildDue,
                                        .snapshot = masked,
                                        .flags = flags,
                                        .enforcement = enforcement,
                                        .driver = driver,
                                        .stopRequested = context.stopRequested};
        if (resetRefresher_->Refresh(reset) == WorkLoopIterationOutcome::Exit) return kStopped;
    }

    // Connects the driver unless this step did already; false when that failed.
    auto ensureConnected = [&] {
        // A connection made earlier in this step, or one the check reports, is reused; the flags
        // are set only when this call connects.
        if (flags.connectedThisStep || (enforcement.connectedCheck && enforcement.connectedCheck())) return true;
        if (!enforcement.connector || !enforcement.connector()) return false;
        flags.connectedThisStep = true;
        flags.enforcementConnected = true;
        return true;
    };

    // Removals are brought to the driver by a full Reload from the cache; if no connection can be
    // made the driver is marked as not populated. A due hourly rebuild skips both branches,
    // leaving it to the reset refresher.
    if (removals && !hourlyRebuildDue) {
        if (!ensureConnected()) {
            flags.enforcementPopulated = false;
        } else {
            if (stopping()) return kStopped;
            flags.RecordCacheLoad(driver.Reload(kRemovalRebuildContext));
        }
    } else if (applied && !batch.reset && !hourlyRebuildDue && !removals) {
        if (ensureConnected() && incrementalRefresher_ != nullptr) {
            const IncrementalRefreshContext incremental{.snapshot = masked,
                                                        .batch = batch,
                                                        .flags = flags,
                                                        .perSetLimit = context.perSetLimit,
                                                        .verbose = context.verbose,
                                                        .driver = driver,
                                                        .stopRequested = context.stopRequested};
            if (incrementalRefresher_->Refresh(incremental) == WorkLoopIterationOutcome::Exit) return kStopped;
        }
    }

    // The flush runs whether or not the apply succeeded, getting the apply result so its
    // bookkeeping can tell, and the times it returns replace the work loop's.
    std::lock_guard lock(context.runMutex);
    if (workLoop_ != nullptr) {
        const PolicyCacheFlushResult flushed = workLoop_->FlushPolicyCache({.cache = context.cache,
                                                                            .batch = batch,
                                                                            .apply = result,
                                                                            .hourlyRebuildDue = hourlyRebuildDue,
                                                                            .now = now,
                                                                            .times = context.times});
        context.times = flushed.times;
    }
    return {WorkLoopIterationOutcome::Continue, applied};
}

}  // namespace qvsky::service
