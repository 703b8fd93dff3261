// The flush step of a policy update.
#include "service/cloud/work_loop.h"

namespace qvsky::service {

void WorkLoop::Log(const std::string& message) const {
    if (log_) log_(message);
}

PolicyCacheFlushResult WorkLoop::FlushPolicyCache(const PolicyCacheFlushContext& context) {
    const CacheApplyResult& apply = context.apply;
    const BinaryDataOperations& batch = context.batch;
    PolicyCacheAccess& cache = context.cache;
    // The result starts from the given times, and resetApplied survives only when the apply did
    // not fail, so a failed reset never reads as applied to the caller.
    PolicyCacheFlushResult result{context.times, apply.resetApplied && !apply.failed};
    // These are references into the result, so the tracker's bookkeeping and both flushes below
    // work on the returned times, not on the context's copy.
    int64_t& lastTime = result.times.lastTime;
    int64_t& lastRebuild = result.times.lastRebuild;
    // Bookkeeping runs before any flush, so the times written to the cache are already updated;
    // without a tracker they come back as given.
    if (tracker_ != nullptr) {
        tracker_->UpdateBookkeeping(apply.failed, context.hourlyRebuildDue, context.now, &lastTime, &lastRebuild);
    }
    if (apply.failed) {
        // Only a digest mismatch, and only with a tracker, drops the cache; any other failure
        // returns the times and leaves the cache as it is.
        if (apply.digestMismatch && tracker_ != nullptr) {
            const std::string text = "WorkLoop: Policy cache out of step with the cloud - dropping it";
            Log(text);
            tracker_->DropCache([&cache] { cache.closeAndRelease(); }, deleteFile_, text);
        }
        return result;
    }
    const bool isOpen = cache.snapshot().open;
    const bool reset = result.resetApplied;
    if (apply.applied && (reset || context.hourlyRebuildDue)) {
        const std::string reason = reset ? "reset" : "hourly rebuild";
        Log("WorkLoop: Flushing policy cache to disk after " + reason);
        if (isOpen) {
            // A reset stamps lastRebuild with lastTime, and an hourly rebuild with the bookkept
            // lastRebuild: with lastTime=1000 and lastRebuild=400, a reset writes 1000/1000 and a
            // rebuild writes 1000/400.
            const int64_t stamped = reset ? lastTime : lastRebuild;
            cache.setTimes(lastTime, stamped);
            // The digest is stored before the flush; if storing it fails, the flush is skipped.
            if (!cache.storeDigest()) {
                Log("WorkLoop: Storing the policy cache digest failed after " + reason);
            } else if (cache.flush()) {
                Log("WorkLoop: Successfully flushed policy cache - " + std::to_string(cache.ipCount()) +
                    " IP hashes, " + std::to_string(cache.domainCount()) + " domain hashes, " +
                    "lastTime=" + std::to_string(lastTime) + ", lastRebuild=" + std::to_string(stamped));
            } else {
                Log("WorkLoop: Flushing the policy cache failed after " + reason);
            }
        }
    }
    Log("WorkLoop: Writing the policy cache after the batch");
    // Any batch content or a modified cache counts as a change, even when the flush above already
    // wrote the cache.
    const bool changed = apply.cacheModified || batch.reset || !batch.ipAdd.empty() || !batch.domainAdd.empty() ||
                         !batch.ipRemove.empty() || !batch.domainRemove.empty();
    if (apply.applied && changed && isOpen) {
        // The in-memory times win here, also over a lastRebuild stamped by the flush above.
        cache.setTimes(lastTime, lastRebuild);
        // A digest failure returns before the flush, and the result still carries the bookkept
        // times.
        if (!cache.storeDigest()) {
            Log("WorkLoop: Storing the policy cache digest failed after the batch");
            return result;
        }
        if (cache.flush() && verbose_) verbose_("WorkLoop: Policy cache flushed after the batch");
    }
    return result;
}

}  // namespace qvsky::service
