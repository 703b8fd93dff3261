// Driver loads and cache writes. The driver can only grow its sets or clear them, so a reload is a
// clear followed by the whole cache; the cache is the full copy of the blocklist.
#include "service/cloud/enforcement_synchronizer.h"

#include <exception>

#include "service/cloud/hash_entry_order.h"

namespace qvsky::service {
namespace {

// One of the two tables as the cache write sees it through the access.
class CacheTable {
public:
    // Picks between the IP and domain accessors of the cache by one flag, so each phase of a cache
    // write can loop over both tables with the same code. It holds a reference, so it must not
    // outlive the cache access it wraps.
    CacheTable(PolicyCacheAccess& cache, bool isIp) : cache_(cache), isIp_(isIp) {}

    const char* name() const { return isIp_ ? "IP" : "domain"; }
    const _HASH_ENTRY* entries() const { return isIp_ ? cache_.ipEntries() : cache_.domainEntries(); }
    _HASH_ENTRY* entriesMutable() const { return isIp_ ? cache_.ipEntriesMutable() : cache_.domainEntriesMutable(); }
    uint32_t count() const { return isIp_ ? cache_.ipCount() : cache_.domainCount(); }
    bool append(const _HASH_ENTRY& entry) const { return isIp_ ? cache_.appendIp(entry) : cache_.appendDomain(entry); }
    // Sorting and counting in place need the table's mutable entries.
    bool Writable() const { return entriesMutable() != nullptr; }
    // setCounts takes both counts at once, so the other table's current count is read back and
    // passed unchanged; false means the cache did not take the new count.
    bool StoreCount(uint32_t value) const {
        return isIp_ ? cache_.setCounts(value, cache_.domainCount()) : cache_.setCounts(cache_.ipCount(), value);
    }

private:
    PolicyCacheAccess& cache_;
    bool isIp_;
};

}  // namespace

// One incremental batch on its way into the cache; index 0 is the IP table, 1 the domain table.
struct EnforcementSynchronizer::IncrementalWrite {
    // The additions and removals point into the batch, which ApplyToCache has already sorted and
    // de-duplicated, so every phase sees the same ordered lists.
    IncrementalWrite(PolicyCacheAccess& cache, BinaryDataOperations& batch)
        : tables{CacheTable(cache, true), CacheTable(cache, false)},
          additions{&batch.ipAdd, &batch.domainAdd},
          removals{&batch.ipRemove, &batch.domainRemove} {}

    const CacheTable tables[2];
    std::vector<_HASH_ENTRY>* additions[2];
    const std::vector<_HASH_ENTRY>* removals[2];
    // appended[t] holds the entries of additions[t] that were missing from the table and were
    // written to it, in the batch's sorted order.
    std::vector<_HASH_ENTRY> appended[2];
    // tableChanged[t] marks a table whose order may no longer be strict, for the re-sort phase;
    // modified goes back to the caller even when a later phase fails.
    bool tableChanged[2] = {false, false};
    bool modified = false;
};

// An empty callback turns logging off.
void EnforcementSynchronizer::Log(const std::string& message) const {
    if (log_) log_(message);
}

bool EnforcementSynchronizer::PopulateEnforcementFromPolicyCache(IEnforcementClient* client,
                                                                 const PolicyCacheAccess& cache,
                                                                 const std::string& context) {
    try {
        // Both sends use the counts from this one snapshot, not counts read again later.
        const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot();
        // A null client or a closed cache fails without a log line.
        if (client == nullptr || !snapshot.open) return false;
        // Example: 0 IP and 0 domain entries logs and returns true without touching the driver.
        if (snapshot.ipCount == 0 && snapshot.domainCount == 0) {
            Log("PopulateEnforcementFromPolicyCache: No entries to populate - " + context);
            return true;
        }
        // A failed send of one table does not stop the other; result only records that one of them
        // failed.
        bool result = true;
        if (snapshot.ipCount > 0) {
            const _HASH_ENTRY* table = cache.ipEntries();
            // A nonzero count with no readable table returns false at once, so a missing IP table
            // also skips the domain send.
            if (table == nullptr) return false;
            Log("PopulateEnforcementFromPolicyCache: Sending " + std::to_string(snapshot.ipCount) + " IP hashes - " +
                context);
            if (!client->AddIpHashArray(table, snapshot.ipCount)) {
                Log("PopulateEnforcementFromPolicyCache: Failed to send IP hashes - " + context);
                result = false;
            }
        }
        if (snapshot.domainCount > 0) {
            const _HASH_ENTRY* table = cache.domainEntries();
            if (table == nullptr) return false;
            Log("PopulateEnforcementFromPolicyCache: Sending " + std::to_string(snapshot.domainCount) +
                " domain hashes - " + context);
            if (!client->AddDomainHashArray(table, snapshot.domainCount)) {
                Log("PopulateEnforcementFromPolicyCache: Failed to send domain hashes - " + context);
                result = false;
            }
        }
        // The summary logs the snapshot counts even when a send failed.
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
    // Sends only the given additions, IP first and then domain; an empty list makes no driver
    // call.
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
    const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot();
    if (client == nullptr || !snapshot.open) return false;
    // Cleared before loading so that entries the cache no longer holds do not stay in the driver.
    client->ClearHashes();
    const bool loaded = PopulateEnforcementFromPolicyCache(client, cache, context);
    // The comparison only logs; its result does not change what this returns.
    VerifyDriverCounts(client, cache, context);
    return loaded;
}

bool EnforcementSynchronizer::VerifyDriverCounts(IEnforcementClient* client, const PolicyCacheAccess& cache,
                                                 const std::string& context) {
    const EnforcementPolicyCacheSnapshot snapshot = cache.snapshot();
    if (client == nullptr || !snapshot.open) return false;
    _HASH_COUNTS counts{};
    if (!client->GetHashCounts(counts)) return false;
    // Both counts must match exactly; a driver holding extra or missing entries in either set
    // returns false with both pairs of numbers in the log.
    if (counts.IpItems == snapshot.ipCount && counts.DomainItems == snapshot.domainCount) {
        Log("VerifyDriverCounts: Driver counts match the cache - " + context);
        return true;
    }
    Log("VerifyDriverCounts: Warning: driver counts differ - " + context + " - cache " +
        std::to_string(snapshot.ipCount) + " IP / " + std::to_string(snapshot.domainCount) + " domain, driver " +
        std::to_string(counts.IpItems) + " IP / " + std::to_string(counts.DomainItems) + " domain");
    return false;
}

CacheWriteResult EnforcementSynchronizer::ApplyToCache(PolicyCacheAccess& cache, BinaryDataOperations& batch) {
    // A closed cache writes nothing and reports {false, false}.
    if (!cache.snapshot().open) return {false, false};

    // Sorted in place rather than copied: a reset can carry 11 million pairs.
    SortUniqueHashEntries(batch.ipAdd);
    SortUniqueHashEntries(batch.domainAdd);
    SortUniqueHashEntries(batch.ipRemove);
    SortUniqueHashEntries(batch.domainRemove);

    // A reset makes the sorted, de-duplicated additions the new contents of both tables.
    if (batch.reset) return ReplaceTables(cache, batch);
    // An empty incremental batch is done without touching the cache.
    if (batch.ipAdd.empty() && batch.domainAdd.empty() && batch.ipRemove.empty() && batch.domainRemove.empty()) {
        return {true, false};
    }
    // Appends and removals both can leave a table out of order, so the single re-sort runs last.
    IncrementalWrite write(cache, batch);
    // A phase returns a result only on failure, which ends the write with the cache as it stands.
    if (auto failed = AppendAdditions(write)) return *failed;
    if (auto failed = RemoveEntries(write)) return *failed;
    if (auto failed = ResortChangedTables(write)) return *failed;
    // On success the additions shrink to the entries that were new to the cache: adding
    // {1,1},{2,2} to an IP table holding {1,1} leaves ipAdd = {2,2}.
    batch.ipAdd = std::move(write.appended[0]);
    batch.domainAdd = std::move(write.appended[1]);
    return {true, write.modified};
}

CacheWriteResult EnforcementSynchronizer::ReplaceTables(PolicyCacheAccess& cache, BinaryDataOperations& batch) {
    // A replacement has nothing to remove from, so a reset with removals is refused before any
    // write.
    if (!batch.ipRemove.empty() || !batch.domainRemove.empty()) {
        Log("ApplyToCache: A reset batch must not carry removals");
        return {false, false};
    }
    // Both tables must be writable before either is replaced.
    if (cache.ipEntriesMutable() == nullptr || cache.domainEntriesMutable() == nullptr) {
        Log("ApplyToCache: The cache cannot replace its tables");
        return {false, false};
    }
    // replaceTables takes 32-bit counts, so a longer list fails here before the cast could cut its
    // size.
    const size_t limit = 0xFFFFFFFFu;
    if (batch.ipAdd.size() > limit || batch.domainAdd.size() > limit ||
        !cache.replaceTables(batch.ipAdd.data(), static_cast<unsigned>(batch.ipAdd.size()), batch.domainAdd.data(),
                             static_cast<unsigned>(batch.domainAdd.size()))) {
        Log("ApplyToCache: Replacing the cache tables failed - " + std::to_string(batch.ipAdd.size()) + " IP, " +
            std::to_string(batch.domainAdd.size()) + " domain entries");
        // A failed replace reports modified, so the caller treats the tables as possibly changed.
        return {false, true};
    }
    return {true, true};
}

// Two passes: each table with additions is checked, sorted if needed and searched, and only then
// are the missing entries appended to both tables.
std::optional<CacheWriteResult> EnforcementSynchronizer::AppendAdditions(IncrementalWrite& write) {
    // Every lookup first, so that a table that cannot be read or reordered fails before anything
    // is appended.
    std::vector<_HASH_ENTRY> fresh[2];
    for (int t = 0; t < 2; ++t) {
        if (write.additions[t]->empty()) continue;
        const CacheTable& table = write.tables[t];
        // Only a table that has additions must be readable.
        if (table.entries() == nullptr) {
            Log(std::string("ApplyToCache: No access to the ") + table.name() + " table");
            return CacheWriteResult{false, false};
        }
        uint32_t count = table.count();
        // A table of 0 or 1 entries is in order already, so it needs neither write access nor a
        // sort before the binary search.
        if (count >= 2) {
            if (!table.Writable()) {
                Log(std::string("ApplyToCache: The ") + table.name() + " table cannot be reordered");
                return CacheWriteResult{false, false};
            }
            // ContainsHashEntry needs a sorted table; one left out of order is sorted and
            // de-duplicated here and its shorter count stored.
            if (EnsureSortedUnique(table.entriesMutable(), count)) {
                if (!table.StoreCount(count)) return CacheWriteResult{false, true};
                write.tableChanged[t] = true;
                write.modified = true;
            }
        }
        // Read again after the sort; count bounds the search, e.g. 5 entries with one duplicate
        // become a count of 4.
        const _HASH_ENTRY* entries = table.entries();
        for (const _HASH_ENTRY& entry : *write.additions[t]) {
            // The additions are unique already, so fresh[t] holds each missing entry once.
            if (!ContainsHashEntry(entries, count, entry)) fresh[t].push_back(entry);
        }
    }
    for (int t = 0; t < 2; ++t) {
        for (const _HASH_ENTRY& entry : fresh[t]) {
            // An append failure stops with the entries so far left in the table; appended[t] gives
            // their number in the log.
            if (!write.tables[t].append(entry)) {
                Log(std::string("ApplyToCache: Appending to the ") + write.tables[t].name() + " table failed after " +
                    std::to_string(write.appended[t].size()) + " entries");
                return CacheWriteResult{false, write.modified};
            }
            write.appended[t].push_back(entry);
            write.tableChanged[t] = true;
            write.modified = true;
        }
    }
    return std::nullopt;
}

// Runs after the appends, so the removals also reach entries this batch just appended.
std::optional<CacheWriteResult> EnforcementSynchronizer::RemoveEntries(IncrementalWrite& write) {
    for (int t = 0; t < 2; ++t) {
        const std::vector<_HASH_ENTRY>& removals = *write.removals[t];
        if (removals.empty()) continue;
        const CacheTable& table = write.tables[t];
        // Only a table with removals needs to be writable.
        if (!table.Writable()) {
            Log(std::string("ApplyToCache: Cannot remove from the ") + table.name() + " table");
            return CacheWriteResult{false, write.modified};
        }
        // Every copy of every removed entry goes in one pass: the same tables as removing them one
        // at a time, without a linear search per entry.
        uint32_t count = table.count();
        const uint32_t before = count;
        std::vector<bool> found;
        RemoveHashEntries(table.entriesMutable(), count, removals, found);
        // The count is stored only when something was removed.
        if (count != before) {
            write.tableChanged[t] = true;
            write.modified = true;
            if (!table.StoreCount(count)) return CacheWriteResult{false, true};
        }
        // found lines up with removals by index: removals {3,0},{5,0} against a table holding only
        // {3,0} warn once, for 5/0.
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i]) continue;
            Log(std::string("ApplyToCache: Warning: ") + table.name() + " entry to remove not in the cache - " +
                std::to_string(removals[i].h1) + "/" + std::to_string(removals[i].h2));
        }
    }
    return std::nullopt;
}

// Only tables this batch appended to or removed from are looked at; a table changed only by the
// sort before the appends is in order already.
std::optional<CacheWriteResult> EnforcementSynchronizer::ResortChangedTables(IncrementalWrite& write) {
    for (int t = 0; t < 2; ++t) {
        const CacheTable& table = write.tables[t];
        // The appended entries went to the end and a removal moved the last entry into its slot.
        const bool appendedOrRemoved = !write.appended[t].empty() || !write.removals[t]->empty();
        if (!write.tableChanged[t] || !appendedOrRemoved) continue;
        uint32_t count = table.count();
        // 0 or 1 entries are in order.
        if (count < 2) continue;
        if (!table.Writable()) return CacheWriteResult{false, write.modified};
        // The removal keeps the other entries in their order, so a sorted table that only lost
        // entries makes this return false and no count is stored.
        if (EnsureSortedUnique(table.entriesMutable(), count) && !table.StoreCount(count)) {
            return CacheWriteResult{false, true};
        }
    }
    return std::nullopt;
}

}  // namespace qvsky::service
