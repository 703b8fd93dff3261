// Order helpers for lists and tables of hash pairs: ascending by h1, then h2, as unsigned numbers,
// without duplicates, so that membership is a binary search.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/include/qvwarden_device.h"

namespace qvsky::service {

bool HashEntryLess(const _HASH_ENTRY& a, const _HASH_ENTRY& b);

// Sorts ascending and drops duplicates; nothing is done for fewer than 2 entries.
void SortUniqueHashEntries(std::vector<_HASH_ENTRY>& entries);

// Lower-bound search of a sorted table; false for a null table or a count of 0.
bool ContainsHashEntry(const _HASH_ENTRY* table, uint32_t count, const _HASH_ENTRY& entry);

// False, changing nothing, when the table is strictly ascending already (or has fewer than 2 entries);
// otherwise sorts and de-duplicates it in place, stores the new count and returns true. A table that is
// an ascending run followed by a shorter tail (the appends of a batch) costs one merge, not a full sort.
bool EnsureSortedUnique(_HASH_ENTRY* table, uint32_t& count);

// Removes every copy of every entry of `removals` (sorted, unique) from the table in one pass, keeping
// the other entries in their order, and stores the new count. found[i] tells whether removals[i] was
// present. The table need not be sorted: each ascending run is merged against the removals.
void RemoveHashEntries(_HASH_ENTRY* table, uint32_t& count, const std::vector<_HASH_ENTRY>& removals,
                       std::vector<bool>& found);

}  // namespace qvsky::service
