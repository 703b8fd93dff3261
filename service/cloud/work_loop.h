// The last step of every policy update: the bookkeeping of the cache's times, and the writing of the
// times and digest with the flush of the mapped file to disk.
#pragma once

#include <cstdint>
#include <functional>

#include "service/cloud/binary_data_operations.h"
#include "service/cloud/policy_cache_access.h"
#include "service/cloud/policy_rebuild_tracker.h"
#include "service/common/service_log.h"

namespace qvsky::service {

using PolicyCacheFileDelete = std::function<void()>;

struct PolicyCacheFlushCallbacks {
    std::function<bool()> isOpen;
    std::function<unsigned()> ipCount;
    std::function<unsigned()> domainCount;
    std::function<void(int64_t, int64_t)> setTimes;
    std::function<bool()> storeDigest;
    std::function<bool()> flush;
    std::function<void()> closeAndRelease;
};

PolicyCacheFlushCallbacks MakeFlushCallbacks(const PolicyCacheAccess& cache);

class WorkLoop {
public:
    WorkLoop(PolicyRebuildTracker* tracker, PolicyCacheFileDelete deleteFile, LogCallback log,
             VerboseLogCallback verbose)
        : tracker_(tracker), deleteFile_(std::move(deleteFile)), log_(std::move(log)), verbose_(std::move(verbose)) {}

    // Runs under the run mutex. After a replacement or an hourly rebuild the cache is flushed twice:
    // first with lastRebuild stamped, then with the in-memory times; an incremental batch once. A
    // digest mismatch drops the cache and deletes its file.
    void FlushPolicyCache(const PolicyCacheFlushCallbacks& cache, const BinaryDataOperations& batch, bool applied,
                          bool cacheModified, bool failed, bool digestMismatch, bool* resetApplied,
                          bool hourlyRebuildDue, int64_t now, int64_t* lastTime, int64_t* lastRebuild);

private:
    void Log(const std::string& message) const;

    PolicyRebuildTracker* tracker_;
    PolicyCacheFileDelete deleteFile_;
    LogCallback log_;
    VerboseLogCallback verbose_;
};

}  // namespace qvsky::service
