// The flush step of a policy update.
#include "service/cloud/work_loop.h"

namespace qvsky::service {

PolicyCacheFlushCallbacks MakeFlushCallbacks(const PolicyCacheAccess& cache) {
    PolicyCacheFlushCallbacks callbacks;
    auto snapshot = cache.snapshot;
    callbacks.isOpen = [snapshot] { return snapshot && snapshot().open; };
    callbacks.ipCount = cache.ipCount;
    callbacks.domainCount = cache.domainCount;
    callbacks.setTimes = cache.setTimes;
    callbacks.storeDigest = cache.storeDigest;
    callbacks.flush = cache.flush;
    callbacks.closeAndRelease = cache.closeAndRelease;
    return callbacks;
}

void WorkLoop::Log(const std::string& message) const {
    if (log_) log_(message);
}

void WorkLoop::FlushPolicyCache(const PolicyCacheFlushCallbacks& cache, const BinaryDataOperations& batch,
                                bool applied, bool cacheModified, bool failed, bool digestMismatch, bool* resetApplied,
                                bool hourlyRebuildDue, int64_t now, int64_t* lastTime, int64_t* lastRebuild) {
    if (failed && resetApplied != nullptr) *resetApplied = false;
    if (tracker_ != nullptr) tracker_->UpdateBookkeeping(failed, hourlyRebuildDue, now, lastTime, lastRebuild);
    if (failed) {
        if (digestMismatch && tracker_ != nullptr) {
            const std::string text = "WorkLoop: Policy cache out of step with the cloud - dropping it";
            Log(text);
            tracker_->DropCache(cache.closeAndRelease, deleteFile_, text);
        }
        return;
    }
    const bool isOpen = cache.isOpen && cache.isOpen();
    const bool reset = resetApplied != nullptr && *resetApplied;
    auto count = [](const std::function<unsigned()>& f) { return f ? f() : 0u; };
    if (applied && (reset || hourlyRebuildDue)) {
        const std::string reason = reset ? "reset" : "hourly rebuild";
        Log("WorkLoop: Flushing policy cache to disk after " + reason);
        if (isOpen) {
            const int64_t stamped = reset ? *lastTime : *lastRebuild;
            if (cache.setTimes) cache.setTimes(*lastTime, stamped);
            if (!cache.storeDigest || !cache.storeDigest()) {
                Log("WorkLoop: Storing the policy cache digest failed after " + reason);
            } else if (cache.flush && cache.flush()) {
                Log("WorkLoop: Successfully flushed policy cache - " + std::to_string(count(cache.ipCount)) +
                    " IP hashes, " + std::to_string(count(cache.domainCount)) + " domain hashes, " +
                    "lastTime=" + std::to_string(*lastTime) + ", lastRebuild=" + std::to_string(stamped));
            } else {
                Log("WorkLoop: Flushing the policy cache failed after " + reason);
            }
        }
    }
    Log("WorkLoop: Writing the policy cache after the batch");
    const bool changed = cacheModified || batch.reset || !batch.ipAdd.empty() || !batch.domainAdd.empty() ||
                         !batch.ipRemove.empty() || !batch.domainRemove.empty();
    if (applied && changed && isOpen) {
        // The in-memory times win here, also over a lastRebuild stamped by the flush above.
        if (cache.setTimes) cache.setTimes(*lastTime, *lastRebuild);
        if (!cache.storeDigest || !cache.storeDigest()) {
            Log("WorkLoop: Storing the policy cache digest failed after the batch");
            return;
        }
        if (cache.flush && cache.flush() && verbose_) verbose_("WorkLoop: Policy cache flushed after the batch");
    }
}

}  // namespace qvsky::service
