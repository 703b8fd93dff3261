// The last step of every policy update: the bookkeeping of the cache's times, and the writing of the
// times and digest with the flush of the mapped file to disk.
#pragma once

#include <cstdint>
#include <functional>

#include "service/cloud/binary_data_operations.h"
#include "service/cloud/enforcement_callbacks.h"
#include "service/cloud/policy_cache_access.h"
#include "service/cloud/policy_cache_coordinator.h"
#include "service/cloud/policy_rebuild_tracker.h"
#include "service/common/service_log.h"

namespace qvsky::service {

using PolicyCacheFileDelete = std::function<void()>;

// What the flush step of a policy update is given: the cache, the batch as the apply left it, the
// apply's result, and the run state's times before the bookkeeping.
struct PolicyCacheFlushContext {
    PolicyCacheAccess& cache;
    const BinaryDataOperations& batch;
    CacheApplyResult apply;
    bool hourlyRebuildDue = false;
    int64_t now = 0;
    PolicyCacheTimes times;
};

struct PolicyCacheFlushResult {
    // The run state's times after the bookkeeping.
    PolicyCacheTimes times;
    // The apply's `resetApplied`, cleared when the apply failed.
    bool resetApplied = false;
};

class WorkLoop {
public:
    WorkLoop(PolicyRebuildTracker* tracker, PolicyCacheFileDelete deleteFile, LogCallback log,
             VerboseLogCallback verbose)
        : tracker_(tracker), deleteFile_(std::move(deleteFile)), log_(std::move(log)), verbose_(std::move(verbose)) {}

    // Runs under the run mutex. After a replacement or an hourly rebuild the cache is flushed twice:
    // first with lastRebuild stamped, then with the in-memory times; an incremental batch once. A
    // digest mismatch drops the cache and deletes its file.
    PolicyCacheFlushResult FlushPolicyCache(const PolicyCacheFlushContext& context);

private:
    void Log(const std::string& message) const;

    PolicyRebuildTracker* tracker_;
    PolicyCacheFileDelete deleteFile_;
    LogCallback log_;
    VerboseLogCallback verbose_;
};

}  // namespace qvsky::service
