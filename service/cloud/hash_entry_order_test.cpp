// Order helpers, and above all the one-pass removal: it must leave the same table as removing each
// entry one by one (swap with the last, repeated while copies remain) followed by the sort.
#include "service/cloud/hash_entry_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qvsky::service {
namespace {

using Table = std::vector<_HASH_ENTRY>;

// The plain form: every removal by linear search, then sorted and de-duplicated when it changed.
Table RemoveOneByOne(Table table, const Table& removals) {
    // Each copy found is overwritten by the last element and the table shrinks, so the remaining
    // order is scrambled and only the final sort makes the result comparable.
    bool changed = false;
    for (const auto& r : removals) {
        // Repeated until no copy is left, so every duplicate of a removal goes.
        for (;;) {
            auto it = std::find(table.begin(), table.end(), r);
            if (it == table.end()) break;
            *it = table.back();
            table.pop_back();
            changed = true;
        }
    }
    // Sorted only when something was removed; a table with no hits is compared in its original
    // order.
    if (changed && table.size() >= 2) {
        std::sort(table.begin(), table.end(), HashEntryLess);
        table.erase(std::unique(table.begin(), table.end()), table.end());
    }
    return table;
}

// count is the length RemoveHashEntries changes; the vector is cut to it after the optional sort.
Table RemoveInOnePass(Table table, const Table& removals, std::vector<bool>& found) {
    uint32_t count = static_cast<uint32_t>(table.size());
    RemoveHashEntries(table.data(), count, removals, found);
    const bool changed = count != table.size();
    // The same condition as the plain form, so an unsorted table with no hits comes back unsorted
    // from both.
    if (changed) EnsureSortedUnique(table.data(), count);
    table.resize(count);
    return table;
}

TEST(HashEntryOrderTest, OnePassRemovalEqualsOneByOneRemoval) {
    // A fixed seed makes every round repeatable.
    std::mt19937_64 random(12345);
    struct Shape {
        const char* name;
        bool sorted;
        bool duplicates;
        bool appendedTail;
    };
    const Shape shapes[] = {{"sorted", true, false, false},
                            {"sorted-with-appended-tail", true, false, true},
                            {"duplicates", false, true, false},
                            {"unsorted", false, false, false}};
    for (const Shape& shape : shapes) {
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(std::string(shape.name) + " round " + std::to_string(round));
            // Small key space, so removals hit, miss and hit duplicates.
            auto entry = [&] { return _HASH_ENTRY{random() % 40, random() % 3}; };
            // Up to 59 entries, an empty table included.
            Table table(random() % 60);
            std::generate(table.begin(), table.end(), entry);
            if (shape.sorted) {
                std::sort(table.begin(), table.end(), HashEntryLess);
                table.erase(std::unique(table.begin(), table.end()), table.end());
            }
            // A copy of a random entry at the end gives a duplicate and leaves the table unsorted.
            if (shape.duplicates && !table.empty()) table.push_back(table[random() % table.size()]);
            // A sorted tail after a sorted, unique head; the tail may repeat entries of the head.
            if (shape.appendedTail) {
                Table tail(random() % 8);
                std::generate(tail.begin(), tail.end(), entry);
                std::sort(tail.begin(), tail.end(), HashEntryLess);
                table.insert(table.end(), tail.begin(), tail.end());
            }
            Table removals(random() % 20);
            std::generate(removals.begin(), removals.end(), entry);
            // RemoveHashEntries needs sorted, unique removals.
            SortUniqueHashEntries(removals);

            std::vector<bool> found;
            const Table fast = RemoveInOnePass(table, removals, found);
            EXPECT_EQ(fast, RemoveOneByOne(table, removals));
            for (size_t i = 0; i < removals.size(); ++i) {
                // found must agree with plain membership in the table before the removal.
                EXPECT_EQ(found[i], std::find(table.begin(), table.end(), removals[i]) != table.end());
            }
        }
    }
}

TEST(HashEntryOrderTest, EnsureSortedUniqueReportsWhetherItChangedTheTable) {
    struct Case {
        const char* name;
        Table before;
        bool changed;
        Table after;
    };
    const Case cases[] = {
        {"empty", {}, false, {}},
        {"one", {{5, 5}}, false, {{5, 5}}},
        {"ascending", {{1, 9}, {2, 0}, {2, 1}}, false, {{1, 9}, {2, 0}, {2, 1}}},
        {"duplicate", {{1, 1}, {1, 1}}, true, {{1, 1}}},
        {"h2 order", {{1, 2}, {1, 1}}, true, {{1, 1}, {1, 2}}},
        {"unsigned", {{~0ull, 0}, {1, 0}}, true, {{1, 0}, {~0ull, 0}}},
        {"tail merged",
         {{1, 0}, {4, 0}, {6, 0}, {9, 0}, {0, 0}, {4, 0}, {10, 0}},
         true,
         {{0, 0}, {1, 0}, {4, 0}, {6, 0}, {9, 0}, {10, 0}}},
        {"mostly unsorted", {{9, 0}, {3, 0}, {7, 0}, {1, 0}, {3, 0}}, true, {{1, 0}, {3, 0}, {7, 0}, {9, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table table = c.before;
        uint32_t count = static_cast<uint32_t>(table.size());
        // In "tail merged" the run is 4 and the tail 3, and 3 <= 4 takes the merge path, which
        // also drops the repeated {4,0}.
        EXPECT_EQ(EnsureSortedUnique(table.data(), count), c.changed);
        table.resize(count);
        EXPECT_EQ(table, c.after);
    }
}

TEST(HashEntryOrderTest, LargeListsSortLikeTheComparisonSort) {
    // A table with an ascending head and a long tail takes the merge path; uniform and narrow keys.
    std::mt19937_64 random(7);
    // ~0ull spreads h1 over the whole range; the narrower mask keeps its top 16 bits at zero.
    for (const uint64_t topMask : {~0ull, 0x0000FFFFFFFFFFFFull}) {
        SCOPED_TRACE(topMask);
        Table list(200000);
        for (auto& e : list) e = {random() & topMask, random() % 4};
        // 1000 copies between random slots force duplicates.
        for (size_t i = 0; i < 1000; ++i) list[random() % list.size()] = list[random() % list.size()];
        std::sort(list.begin(), list.begin() + 120000, HashEntryLess);
        Table expected = list;
        std::sort(expected.begin(), expected.end(), HashEntryLess);
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        Table sorted = list;
        SortUniqueHashEntries(sorted);
        EXPECT_EQ(sorted, expected);
        uint32_t count = static_cast<uint32_t>(list.size());
        // The unsorted tail means the table cannot be strictly ascending, so true is expected.
        EXPECT_TRUE(EnsureSortedUnique(list.data(), count));
        list.resize(count);
        EXPECT_EQ(list, expected);
    }
}

TEST(HashEntryOrderTest, Contains) {
    const Table table = {{1, 1}, {1, 3}, {8, 0}};
    EXPECT_TRUE(ContainsHashEntry(table.data(), 3, {1, 3}));
    EXPECT_FALSE(ContainsHashEntry(table.data(), 3, {1, 2}));
    EXPECT_FALSE(ContainsHashEntry(table.data(), 3, {9, 0}));
    // A count of 0 finds nothing even with a valid table pointer.
    EXPECT_FALSE(ContainsHashEntry(table.data(), 0, {1, 1}));
    EXPECT_FALSE(ContainsHashEntry(nullptr, 3, {1, 1}));
}

}  // namespace
}  // namespace qvsky::service
