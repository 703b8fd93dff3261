// Sorting, searching and the merge passes over the cache tables. The tables are up to 6.5 million
// entries inside the mapped file, so nothing here copies a whole table.
#include "service/cloud/hash_entry_order.h"

#include <algorithm>

namespace qvsky::service {

bool HashEntryLess(const _HASH_ENTRY& a, const _HASH_ENTRY& b) { return a.h1 != b.h1 ? a.h1 < b.h1 : a.h2 < b.h2; }

void SortUniqueHashEntries(std::vector<_HASH_ENTRY>& entries) {
    if (entries.size() < 2) return;
    // A list that arrives in order (and unique) costs one pass instead of a sort.
    const auto notAscending = [](const _HASH_ENTRY& a, const _HASH_ENTRY& b) { return !HashEntryLess(a, b); };
    if (std::adjacent_find(entries.begin(), entries.end(), notAscending) == entries.end()) return;
    std::sort(entries.begin(), entries.end(), HashEntryLess);
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

bool ContainsHashEntry(const _HASH_ENTRY* table, uint32_t count, const _HASH_ENTRY& entry) {
    if (table == nullptr || count == 0) return false;
    const _HASH_ENTRY* end = table + count;
    const _HASH_ENTRY* at = std::lower_bound(table, end, entry, HashEntryLess);
    return at != end && *at == entry;
}

bool EnsureSortedUnique(_HASH_ENTRY* table, uint32_t& count) {
    if (table == nullptr || count < 2) return false;
    uint32_t run = 1;
    while (run < count && HashEntryLess(table[run - 1], table[run])) ++run;
    if (run == count) return false;

    _HASH_ENTRY* end = table + count;
    if (count - run <= run) {
        // An ascending prefix and a shorter tail: sort the tail, then merge it in from the back so
        // that only the tail needs a buffer.
        std::vector<_HASH_ENTRY> tail(table + run, end);
        std::sort(tail.begin(), tail.end(), HashEntryLess);
        size_t p = run;
        size_t q = tail.size();
        size_t w = count;
        while (q > 0) {
            if (p > 0 && HashEntryLess(tail[q - 1], table[p - 1])) {
                table[--w] = table[--p];
            } else {
                table[--w] = tail[--q];
            }
        }
    } else {
        std::sort(table, end, HashEntryLess);
    }
    count = static_cast<uint32_t>(std::unique(table, end) - table);
    return true;
}

void RemoveHashEntries(_HASH_ENTRY* table, uint32_t& count, const std::vector<_HASH_ENTRY>& removals,
                       std::vector<bool>& found) {
    found.assign(removals.size(), false);
    if (table == nullptr || count == 0 || removals.empty()) return;
    const auto first = removals.begin();
    const auto last = removals.end();
    auto cursor = first;
    uint32_t write = 0;
    for (uint32_t read = 0; read < count; ++read) {
        const _HASH_ENTRY entry = table[read];
        // A new ascending run (or the first entry): find the entry's place among the removals anew;
        // inside a run the cursor only moves forward.
        if (read == 0 || !HashEntryLess(table[read - 1], entry)) {
            cursor = std::lower_bound(first, last, entry, HashEntryLess);
        } else {
            while (cursor != last && HashEntryLess(*cursor, entry)) ++cursor;
        }
        if (cursor != last && *cursor == entry) {
            found[static_cast<size_t>(cursor - first)] = true;
            continue;
        }
        if (write != read) table[write] = entry;
        ++write;
    }
    count = write;
}

}  // namespace qvsky::service
