// The bounded run's choice of crash points: the offset moves the third it takes, and the changes
// next to a record write are always among them.
#include "tools/update_crash_tables/case_selection.h"

#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace qvsky::crash_tables {
namespace {

std::vector<uint64_t> OneTo(uint64_t last) {
    std::vector<uint64_t> changes(last);
    std::iota(changes.begin(), changes.end(), 1);
    return changes;
}

struct SelectionCase {
    std::string name;
    std::vector<uint64_t> candidates;
    size_t offset;
    std::vector<uint64_t> recordWrites;
    std::vector<uint64_t> expected;
};

void PrintTo(const SelectionCase& param, std::ostream* out) { *out << param.name; }

class BoundedCasesTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(BoundedCasesTest, TakesTheThirdOfTheOffsetTheEndsAndTheRecordWritesNeighbours) {
    const SelectionCase& c = GetParam();
    EXPECT_EQ(BoundedCases(c.candidates, c.offset, c.recordWrites), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedCasesTest,
    testing::Values(SelectionCase{"OffsetZero", OneTo(10), 0, {}, {1, 4, 7, 10}},
                    SelectionCase{"OffsetOne", OneTo(10), 1, {}, {1, 2, 5, 8, 10}},
                    SelectionCase{"OffsetTwo", OneTo(10), 2, {}, {1, 3, 6, 9, 10}},
                    SelectionCase{"OffsetTakenModuloTheStride", OneTo(10), 4, {}, {1, 2, 5, 8, 10}},
                    SelectionCase{
                        "ARecordWriteAndItsNeighbours", OneTo(20), 0, {12}, {1, 4, 7, 10, 11, 12, 13, 16, 19, 20}},
                    SelectionCase{"ARecordWriteAtTheEnd", OneTo(10), 1, {10}, {1, 2, 5, 8, 9, 10}},
                    // A power cut table's candidates move the disk: the neighbours are the nearest of them.
                    SelectionCase{"AmongSparseCandidates", {2, 5, 9, 14, 20, 27, 35}, 2, {15}, {2, 9, 14, 20, 27, 35}},
                    SelectionCase{"NoCandidates", {}, 0, {3}, {}}),
    [](const testing::TestParamInfo<SelectionCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::crash_tables
