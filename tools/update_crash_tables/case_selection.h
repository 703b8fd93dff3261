// Test-only: the crash points a run of a crash-point table takes. The whole table takes every
// candidate; the bounded run of scripts/test, which must fit the CI's budget, takes every third
// candidate from an offset that the run chooses (so that successive runs meet every crash point),
// the first and the last, and always the candidates next to each change that puts the transaction
// record in place, where a crash or a cut tests the phase the record holds against what is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsky::crash_tables {

inline constexpr size_t kBoundedStride = 3;

// From the candidate changes (ascending): those of every third position from `offset` (taken modulo
// the stride), the first, the last, and for each record write the last candidate before it, the
// first at or after it and the one after that; ascending, each once.
std::vector<uint64_t> BoundedCases(const std::vector<uint64_t>& candidates, size_t offset,
                                   const std::vector<uint64_t>& recordWrites);

}  // namespace qvsky::crash_tables
