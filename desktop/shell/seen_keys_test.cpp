#include "desktop/shell/seen_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qvsky::desktop {
namespace {

// The plain form: one ordered list searched from the front, trimmed from the front.
struct LinearSeenKeys {
    std::size_t capacity;
    std::vector<std::string> keys;

    bool Contains(const std::string& key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
    void Remember(const std::string& key) {
        if (Contains(key)) return;
        keys.push_back(key);
        while (keys.size() > capacity) keys.erase(keys.begin());
    }
};

TEST(SeenKeysTest, AgreesWithTheLinearForm) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{1024}}) {
        SCOPED_TRACE(capacity);
        SeenKeys fast(capacity);
        LinearSeenKeys plain{capacity, {}};
        std::mt19937 random(static_cast<unsigned>(capacity));
        // Few distinct keys relative to the capacity, so repeats, evictions and returns all happen.
        std::uniform_int_distribution<int> pick(0, static_cast<int>(capacity) * 2);
        for (int step = 0; step < 5000; ++step) {
            const std::string key = std::to_string(pick(random)) + ";1;";
            ASSERT_EQ(fast.Contains(key), plain.Contains(key)) << step;
            fast.Remember(key);
            plain.Remember(key);
            ASSERT_EQ(fast.Size(), plain.keys.size()) << step;
        }
        EXPECT_TRUE(std::equal(fast.InOrder().begin(), fast.InOrder().end(), plain.keys.begin(), plain.keys.end()));
        fast.Clear();
        EXPECT_EQ(fast.Size(), 0u);
        EXPECT_FALSE(fast.Contains(plain.keys.back()));
    }
}

}  // namespace
}  // namespace qvsky::desktop
