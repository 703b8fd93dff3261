/*
 * Picks the bounded run's crash points into a std::set, which sorts them and drops duplicates. It
 * takes every third candidate from the offset, both ends and each record write's neighbours; an
 * empty candidate list gives none.
 */
#include "tools/update_crash_tables/case_selection.h"

#include <algorithm>
#include <set>

namespace qvsky::crash_tables {

std::vector<uint64_t> BoundedCases(const std::vector<uint64_t>& candidates, size_t offset,
                                   const std::vector<uint64_t>& recordWrites) {
    std::set<uint64_t> cases;
    if (candidates.empty()) return {};
    for (size_t i = offset % kBoundedStride; i < candidates.size(); i += kBoundedStride) cases.insert(candidates[i]);
    cases.insert(candidates.front());
    cases.insert(candidates.back());
    for (const uint64_t write : recordWrites) {
        // lower_bound needs ascending candidates. For example, with 2,5,9,14,20,27,35 and write
        // 15, it lands on 20, which adds 14, 20 and 27.
        const auto atOrAfter = std::lower_bound(candidates.begin(), candidates.end(), write);
        if (atOrAfter != candidates.begin()) cases.insert(*(atOrAfter - 1));
        if (atOrAfter != candidates.end()) cases.insert(*atOrAfter);
        if (atOrAfter != candidates.end() && atOrAfter + 1 != candidates.end()) cases.insert(*(atOrAfter + 1));
    }
    return {cases.begin(), cases.end()};
}

}  // namespace qvsky::crash_tables
