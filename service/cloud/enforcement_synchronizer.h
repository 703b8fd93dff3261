// The driver-side operations of the policy code (load the whole cache, send additions, clear and
// reload, compare counts) and the writing of a parsed batch into the cache.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/cloud/binary_data_operations.h"
#include "service/cloud/policy_cache_access.h"
#include "service/common/service_log.h"
#include "service/common/enforcement_client.h"

namespace qvsky::service {

using agent_contract::IEnforcementClient;

// {done, modified}: modified also when the call failed half-way.
struct CacheWriteResult {
    bool done = false;
    bool modified = false;
    bool operator==(const CacheWriteResult&) const = default;
};

class EnforcementSynchronizer {
public:
    explicit EnforcementSynchronizer(LogCallback log = {}) : log_(std::move(log)) {}

    // Adds the whole cache to the driver without clearing it. An empty cache is true with no call.
    bool PopulateEnforcementFromPolicyCache(IEnforcementClient* client, const PolicyCacheAccess& cache,
                                            const std::string& context);
    bool ApplyToDriver(IEnforcementClient* client, const std::vector<_HASH_ENTRY>& ipAdd,
                       const std::vector<_HASH_ENTRY>& domainAdd, const std::string& context);
    bool RepopulateDriver(IEnforcementClient* client, const PolicyCacheAccess& cache, const std::string& context);
    bool VerifyDriverCounts(IEnforcementClient* client, const PolicyCacheAccess& cache, const std::string& context);

    // Writes the batch into the cache, keeping both tables sorted and unique. The batch's lists are
    // sorted and de-duplicated in place; on success its additions become the entries actually
    // added. Removals go in one merge pass per table.
    CacheWriteResult ApplyToCache(PolicyCacheAccess& cache, BinaryDataOperations& batch);

private:
    // The phases of ApplyToCache. An incremental batch runs append, remove and re-sort in turn over
    // one write record; a phase that fails returns the call's result, which ends it.
    struct IncrementalWrite;
    CacheWriteResult ReplaceTables(PolicyCacheAccess& cache, BinaryDataOperations& batch);
    std::optional<CacheWriteResult> AppendAdditions(IncrementalWrite& write);
    std::optional<CacheWriteResult> RemoveEntries(IncrementalWrite& write);
    std::optional<CacheWriteResult> ResortChangedTables(IncrementalWrite& write);
    void Log(const std::string& message) const;

    LogCallback log_;
};

}  // namespace qvsky::service
