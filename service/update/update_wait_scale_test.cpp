/*
 * Checks that ParseUpdateWaitDivisor accepts only plain digit texts from 1 to 1000.
 */
#include "service/update/update_wait_scale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvsky::service {
namespace {

struct DivisorCase {
    std::string text;
    std::optional<uint32_t> divisor;
};

TEST(UpdateWaitScaleTest, OnlyAWholeNumberFromOneToAThousandIsADivisor) {
    // "99999999999" fails the length check before any digit is summed, and " 5" and "-5" fail on
    // their first non-digit character.
    const std::vector<DivisorCase> cases = {
        {"1", 1u},
        {"20", 20u},
        {"1000", 1000u},
        {"0", std::nullopt},
        {"1001", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {" 5", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const DivisorCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseUpdateWaitDivisor(c.text), c.divisor);
    }
}

}  // namespace
}  // namespace qvsky::service
