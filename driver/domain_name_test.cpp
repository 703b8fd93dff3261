// The trim of looked-up host names and the walk over their parent domains.
#include "driver/domain_name.h"

#include "driver/include/qvwarden_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exposes the string's bytes without a copy; the string must outlive every use of the pointer.
const UCHAR* Bytes(const std::string& text) { return reinterpret_cast<const UCHAR*>(text.data()); }

struct NormalizeCase {
    const char* name;
    std::string input;
    bool candidate;
    std::string normalized;
};

// Each row gives an input, whether it stays a lookup candidate, and the exact bytes that remain.
// Case is kept, inner blanks are kept, and only one trailing dot goes.
const NormalizeCase kNormalizeCases[] = {
    {"plain", "c.d", true, "c.d"},
    {"blanks_case_dot_blank", " C.D. ", true, "C.D"},  // folding is the hash's job
    {"tabs_around", "\tc.d\t", true, "c.d"},
    {"only_one_trailing_dot_goes", "c.d..", true, "c.d."},
    {"blank_between_dot_and_end", "c.d . ", true, "c.d"},
    {"lone_dot", ".", false, ""},
    {"blanks_only", " \t ", false, ""},
    {"empty", "", false, ""},
    {"inner_blanks_kept", "a b.c", true, "a b.c"},
    {"other_white_space_kept", "c.d\n", true, "c.d\n"},
    {"253_bytes", std::string(253, 'a'), true, std::string(253, 'a')},
    {"254_bytes", std::string(254, 'a'), false, ""},
    {"254_with_dot_and_blanks", " " + std::string(253, 'a') + ". ", true, std::string(253, 'a')},
};

TEST(DomainNameTest, Normalize) {
    for (const NormalizeCase& c : kNormalizeCases) {
        SCOPED_TRACE(c.name);
        const UCHAR* start = nullptr;
        // Out-values are seeded with junk so the test shows the call writes them.
        SIZE_T length = 99;
        const BOOLEAN candidate = NormalizeDomainName(Bytes(c.input), c.input.size(), &start, &length);
        ASSERT_EQ(candidate != FALSE, c.candidate);
        if (candidate) {
            // The result is compared as a pointer into the input plus a length, so it also checks
            // that the trim returns a subrange rather than a copy.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), length), c.normalized);
        }
    }
    const UCHAR* start = nullptr;
    SIZE_T length = 99;
    // A null pointer with a nonzero length must still be rejected.
    EXPECT_FALSE(NormalizeDomainName(nullptr, 5, &start, &length));
}

struct WalkCase {
    const char* name;
    std::string input;
    std::vector<std::string> tested;
};

// Each row lists the names tested, in order. The walk stops at two labels, so "c.d" and "d" yield
// only themselves. Empty labels and a kept trailing dot are walked like any other label, e.g.
// "a..b" gives "a..b" and ".b".
const WalkCase kWalkCases[] = {
    {"four_labels", "a.b.c.d", {"a.b.c.d", "b.c.d", "c.d"}},
    {"two_labels", "c.d", {"c.d"}},
    {"single_label", "d", {"d"}},
    {"kept_trailing_dot", "c.d.", {"c.d.", "d."}},
    {"leading_dot", ".c.d", {".c.d", "c.d"}},
    {"empty_label", "a..b", {"a..b", ".b"}},
    {"dots_only", "...", {"...", "..", "."}},
};

std::vector<std::string> Walk(const std::string& name) {
    USHORT offsets[DOMAIN_WALK_MAX_TESTS];
    const ULONG count = DomainWalkOffsets(Bytes(name), name.size(), offsets);
    std::vector<std::string> tested;
    // Each offset is turned back into the suffix it starts, so the rows above can list whole
    // names.
    for (ULONG i = 0; i < count; ++i) tested.push_back(name.substr(offsets[i]));
    return tested;
}

TEST(DomainNameTest, ParentWalk) {
    for (const WalkCase& c : kWalkCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Walk(c.input), c.tested);
    }
}

// 253 dots would give 252 parents; the walk stops after 127 names.
TEST(DomainNameTest, ParentWalkIsBounded) {
    // 253 dots start the walk with 253 dots to spend; the cap of 127 names stops it first, at
    // offset 126.
    const std::string dots(253, '.');
    const std::vector<std::string> tested = Walk(dots);
    ASSERT_EQ(tested.size(), DOMAIN_WALK_MAX_TESTS);
    EXPECT_EQ(tested.back(), std::string(253 - 126, '.'));
    const std::string labels = [] {
        std::string name = "a";
        while (name.size() < 253) name += ".a";
        return name;
    }();
    // "a" plus 126 copies of ".a" is 253 bytes with 126 dots. Names are taken while 126 down to 1
    // dot remain, which gives 126.
    EXPECT_EQ(Walk(labels).size(), 126u);  // 127 labels: every name down to the last two labels
}

// The names of a walk hashed side by side give each name's own h1, for every group size and the way
// the walk cuts a long name into groups.
TEST(DomainNameTest, WalkHashesEqualEachNameHashedAlone) {
    // Eight labels with mixed case give 7 walk names; the mixed case checks that the grouped hash
    // folds like QvWardenDomainH1.
    const std::string name = "Mail.Example.CO.uk.a.b.C.d";
    USHORT offsets[DOMAIN_WALK_MAX_TESTS];
    const ULONG tests = DomainWalkOffsets(Bytes(name), name.size(), offsets);
    ASSERT_EQ(tests, 7u);
    for (ULONG first = 0; first < tests; ++first) {
        // Every run of 1 to 4 consecutive walk names is hashed as one group, covering each start
        // and size that a cut into groups can produce.
        for (ULONG count = 1; count <= DOMAIN_WALK_GROUP && first + count <= tests; ++count) {
            ULONG64 h1[DOMAIN_WALK_GROUP] = {};
            DomainWalkH1(Bytes(name), name.size(), offsets + first, count, h1);
            for (ULONG i = 0; i < count; ++i) {
                const std::string suffix = name.substr(offsets[first + i]);
                EXPECT_EQ(h1[i], QvWardenDomainH1(suffix.data(), suffix.size()))
                    << suffix << " in a group of " << count;
            }
        }
    }
}

}  // namespace
