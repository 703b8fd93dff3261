// Keeps the persistent cache in step with the cloud and loads it into the driver when the driver
// needs it: at the start of the work loop, on a new driver connection, and after each applied reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/cloud/binary_data_operations.h"
#include "service/cloud/enforcement_callbacks.h"
#include "service/cloud/enforcement_synchronizer.h"
#include "service/cloud/policy_cache.h"
#include "service/cloud/policy_cache_access.h"
#include "service/common/service_log.h"

namespace qvsky::service {

struct PolicyCacheLoadResult {
    std::unique_ptr<IPersistentEnforcementPolicyCache> cache;
    int64_t lastTime = 0;
    int64_t lastRebuild = 0;
    bool populated = false;
};

struct CacheApplyResult {
    bool applied = false;
    bool fullReplacement = false;
    bool resetApplied = false;
    bool failed = true;
    bool digestMismatch = false;
    bool cacheModified = false;
};

class PolicyCacheLoader {
public:
    PolicyCacheLoader(IPersistentEnforcementPolicyCacheBackend* backend, EnforcementSynchronizer* synchronizer,
                      LogCallback log)
        : backend_(backend), synchronizer_(synchronizer), log_(std::move(log)) {}

    // Opens and validates the cache file (or replaces a bad or missing one by a new, empty file),
    // reads its times and loads a non-empty cache into the driver. A file that cannot be opened is
    // kept, and the result's cache object stays closed.
    PolicyCacheLoadResult LoadAndPopulate(IEnforcementClient* client, const std::string& context);

private:
    void EmitLog(const std::string& message) const;

    IPersistentEnforcementPolicyCacheBackend* backend_;
    EnforcementSynchronizer* synchronizer_;
    LogCallback log_;
};

class PolicyCacheCoordinator {
public:
    PolicyCacheCoordinator(EnforcementSynchronizer* synchronizer, LogCallback log)
        : synchronizer_(synchronizer), log_(std::move(log)) {}

    // Reloads the driver from the cache on the transition to connected; a lost connection clears
    // `enforcementPopulated`. A reload that failed leaves both flags clear, so the next call loads
    // again. Exit when a stop was requested.
    WorkLoopIterationOutcome EnsureCache(bool& enforcementConnected, bool connectedNow, IEnforcementClient* client,
                                         IPersistentEnforcementPolicyCache* cache, bool& enforcementPopulated,
                                         const StopRequested& stopRequested);

    // Writes the batch into the cache and checks the cache digest against the reply's. The first
    // batch of an empty history (lastTime 0) is turned into a reset.
    CacheApplyResult ApplyAndVerify(PolicyCacheAccess& cache, BinaryDataOperations& batch, int64_t lastTime);

private:
    void EmitLog(const std::string& message) const;

    EnforcementSynchronizer* synchronizer_;
    LogCallback log_;
};

}  // namespace qvsky::service
