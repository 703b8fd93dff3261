// Driver loads and cache writes. The driver can only grow its sets or clear them, so a reload is a
// clear followed by the whole cache; the cache is the full copy of the blocklist.
#include "service/cloud/enforcement_synchronizer.h"

#include <exception>

#include "service/cloud/hash_entry_order.h"

namespace qvsky::service {
namespace {

// One of the two tables as the cache write sees it through the access record.
struct TableAccess {
    const char* name;
    const std::function<const _HASH_ENTRY*()>& entries;
    const std::function<_HASH_ENTRY*()>& entriesMutable;
    const std::function<unsigned()>& count;
    const std::function<unsigned()>& otherCount;
    const std::function<bool(const _HASH_ENTRY&)>& append;
    bool isIp;

    bool Writable(const PolicyCacheAccess& cache) const {
        return entriesMutable && count && otherCount && cache.setCounts;
    }
    bool StoreCount(const PolicyCacheAccess& cache, uint32_t value) const {
        return isIp ? cache.setCounts(value, otherCount()) : cache.setCounts(otherCount(), value);
    }
};

}  // namespace

void EnforcementSynchronizer::Log(const std::string& message) const {
    if (log_) log_(message);
}

bool EnforcementSynchronizer::PopulateEnforcementFromPolicyCache(IEnforcementClient* client,
                                                                 const PolicyCacheAccess& cache,
                                                                 const std::string& context) {
    try {
        const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot ? cache.snapshot() : EnforcementPolicyCacheSnapshot{};
        if (client == nullptr || !snapshot.open) return false;
        if (snapshot.ipCount == 0 && snapshot.domainCount == 0) {
            Log("PopulateEnforcementFromPolicyCache: No entries to populate - " + context);
            return true;
        }
        bool result = true;
        if (snapshot.ipCount > 0) {
            const _HASH_ENTRY* table = cache.ipEntries ? cache.ipEntries() : nullptr;
            if (table == nullptr) return false;
            Log("PopulateEnforcementFromPolicyCache: Sending " + std::to_string(snapshot.ipCount) + " IP hashes - " +
                context);
            if (!client->AddIpHashArray(table, snapshot.ipCount)) {
                Log("PopulateEnforcementFromPolicyCache: Failed to send IP hashes - " + context);
                result = false;
            }
        }
        if (snapshot.domainCount > 0) {
            const _HASH_ENTRY* table = cache.domainEntries ? cache.domainEntries() : nullptr;
            if (table == nullptr) return false;
            Log("PopulateEnforcementFromPolicyCache: Sending " + std::to_string(snapshot.domainCount) +
                " domain hashes - " + context);
            if (!client->AddDomainHashArray(table, snapshot.domainCount)) {
                Log("PopulateEnforcementFromPolicyCache: Failed to send domain hashes - " + context);
                result = false;
            }
        }
        Log("PopulateEnforcementFromPolicyCache: Added " + std::to_string(snapshot.ipCount) + " IP hashes and " +
            std::to_string(snapshot.domainCount) + " domain hashes - " + context);
        return result;
    } catch (const std::exception& error) {
        Log(std::string("PopulateEnforcementFromPolicyCache: Failed - ") + error.what());
        return false;
    }
}

bool EnforcementSynchronizer::ApplyToDriver(IEnforcementClient* client, const std::vector<_HASH_ENTRY>& ipAdd,
                                            const std::vector<_HASH_ENTRY>& domainAdd, const std::string& context) {
    if (client == nullptr) return false;
    bool result = true;
    if (!ipAdd.empty()) {
        Log("ApplyToDriver: Sending " + std::to_string(ipAdd.size()) + " IP hashes - " + context);
        if (!client->AddIpHashes(ipAdd)) {
            Log("ApplyToDriver: Failed to send IP hashes - " + context);
            result = false;
        }
    }
    if (!domainAdd.empty()) {
        Log("ApplyToDriver: Sending " + std::to_string(domainAdd.size()) + " domain hashes - " + context);
        if (!client->AddDomainHashes(domainAdd)) {
            Log("ApplyToDriver: Failed to send domain hashes - " + context);
            return false;
        }
    }
    return result;
}

bool EnforcementSynchronizer::RepopulateDriver(IEnforcementClient* client, const PolicyCacheAccess& cache,
                                               const std::string& context) {
    const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot ? cache.snapshot() : EnforcementPolicyCacheSnapshot{};
    if (client == nullptr || !snapshot.open) return false;
    client->ClearHashes();
    const bool loaded = PopulateEnforcementFromPolicyCache(client, cache, context);
    VerifyDriverCounts(client, cache, context);
    return loaded;
}

bool EnforcementSynchronizer::VerifyDriverCounts(IEnforcementClient* client, const PolicyCacheAccess& cache,
                                                 const std::string& context) {
    const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot ? cache.snapshot() : EnforcementPolicyCacheSnapshot{};
    if (client == nullptr || !snapshot.open) return false;
    _HASH_COUNTS counts{};
    if (!client->GetHashCounts(counts)) return false;
    if (counts.IpItems == snapshot.ipCount && counts.DomainItems == snapshot.domainCount) {
        Log("VerifyDriverCounts: Driver counts match the cache - " + context);
        return true;
    }
    Log("VerifyDriverCounts: Warning: driver counts differ - " + context + " - cache " +
        std::to_string(snapshot.ipCount) + " IP / " + std::to_string(snapshot.domainCount) + " domain, driver " +
        std::to_string(counts.IpItems) + " IP / " + std::to_string(counts.DomainItems) + " domain");
    return false;
}

CacheWriteResult EnforcementSynchronizer::ApplyToCache(const PolicyCacheAccess& cache, BinaryDataOperations& batch) {
    const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot ? cache.snapshot() : EnforcementPolicyCacheSnapshot{};
    if (!snapshot.open) return {false, false};

    // Sorted in place rather than copied: a reset can carry 11 million pairs.
    SortUniqueHashEntries(batch.ipAdd);
    SortUniqueHashEntries(batch.domainAdd);
    SortUniqueHashEntries(batch.ipRemove);
    SortUniqueHashEntries(batch.domainRemove);

    if (batch.reset) {
        if (!batch.ipRemove.empty() || !batch.domainRemove.empty()) {
            Log("ApplyToCache: A reset batch must not carry removals");
            return {false, false};
        }
        if (!cache.replaceTables) {
            Log("ApplyToCache: The cache cannot replace its tables");
            return {false, false};
        }
        const size_t limit = 0xFFFFFFFFu;
        if (batch.ipAdd.size() > limit || batch.domainAdd.size() > limit ||
            !cache.replaceTables(batch.ipAdd.data(), static_cast<unsigned>(batch.ipAdd.size()),
                                 batch.domainAdd.data(), static_cast<unsigned>(batch.domainAdd.size()))) {
            Log("ApplyToCache: Replacing the cache tables failed - " + std::to_string(batch.ipAdd.size()) + " IP, " +
                std::to_string(batch.domainAdd.size()) + " domain entries");
            return {false, true};
        }
        return {true, true};
    }

    if (batch.ipAdd.empty() && batch.domainAdd.empty() && batch.ipRemove.empty() && batch.domainRemove.empty()) {
        return {true, false};
    }

    const TableAccess tables[2] = {
        {"IP", cache.ipEntries, cache.ipEntriesMutable, cache.ipCount, cache.domainCount, cache.appendIp, true},
        {"domain", cache.domainEntries, cache.domainEntriesMutable, cache.domainCount, cache.ipCount,
         cache.appendDomain, false},
    };
    std::vector<_HASH_ENTRY>* additions[2] = {&batch.ipAdd, &batch.domainAdd};
    const std::vector<_HASH_ENTRY>* removals[2] = {&batch.ipRemove, &batch.domainRemove};
    std::vector<_HASH_ENTRY> fresh[2];
    bool tableChanged[2] = {false, false};
    bool modified = false;

    for (int t = 0; t < 2; ++t) {
        if (additions[t]->empty()) continue;
        const TableAccess& table = tables[t];
        if (!table.count || !table.entries) {
            Log(std::string("ApplyToCache: No access to the ") + table.name + " table");
            return {false, false};
        }
        uint32_t count = table.count();
        if (count >= 2) {
            if (!table.Writable(cache)) {
                Log(std::string("ApplyToCache: The ") + table.name + " table cannot be reordered");
                return {false, false};
            }
            if (EnsureSortedUnique(table.entriesMutable(), count)) {
                if (!table.StoreCount(cache, count)) return {false, true};
                tableChanged[t] = true;
                modified = true;
            }
        }
        const _HASH_ENTRY* entries = table.entries();
        for (const _HASH_ENTRY& entry : *additions[t]) {
            if (!ContainsHashEntry(entries, count, entry)) fresh[t].push_back(entry);
        }
    }

    std::vector<_HASH_ENTRY> appended[2];
    for (int t = 0; t < 2; ++t) {
        for (const _HASH_ENTRY& entry : fresh[t]) {
            if (!tables[t].append || !tables[t].append(entry)) {
                Log(std::string("ApplyToCache: Appending to the ") + tables[t].name + " table failed after " +
                    std::to_string(appended[t].size()) + " entries");
                return {false, modified};
            }
            appended[t].push_back(entry);
            tableChanged[t] = true;
            modified = true;
        }
    }

    for (int t = 0; t < 2; ++t) {
        if (removals[t]->empty()) continue;
        const TableAccess& table = tables[t];
        if (!table.Writable(cache)) {
            Log(std::string("ApplyToCache: Cannot remove from the ") + table.name + " table");
            return {false, modified};
        }
        // Every copy of every removed entry goes in one pass: the same tables as removing them one
        // at a time, without a linear search per entry.
        uint32_t count = table.count();
        const uint32_t before = count;
        std::vector<bool> found;
        RemoveHashEntries(table.entriesMutable(), count, *removals[t], found);
        if (count != before) {
            tableChanged[t] = true;
            modified = true;
            if (!table.StoreCount(cache, count)) return {false, true};
        }
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i]) continue;
            const _HASH_ENTRY& entry = (*removals[t])[i];
            Log(std::string("ApplyToCache: Warning: ") + table.name + " entry to remove not in the cache - " +
                std::to_string(entry.h1) + "/" + std::to_string(entry.h2));
        }
    }

    for (int t = 0; t < 2; ++t) {
        const TableAccess& table = tables[t];
        if (!tableChanged[t] || (fresh[t].empty() && removals[t]->empty())) continue;
        uint32_t count = table.count ? table.count() : 0;
        if (count < 2) continue;
        if (!table.Writable(cache)) return {false, modified};
        if (EnsureSortedUnique(table.entriesMutable(), count) && !table.StoreCount(cache, count)) {
            return {false, true};
        }
    }

    batch.ipAdd = std::move(appended[0]);
    batch.domainAdd = std::move(appended[1]);
    return {true, modified};
}

}  // namespace qvsky::service
