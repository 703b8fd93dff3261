/*
 * Checks the two request encoders byte for byte, and checks that the display-preferences decoder
 * reads back exactly what the encoder wrote.
 */
#include "contract/request_encoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/record_decoders.h"

namespace qvsky::agent_contract {
namespace {

TEST(RequestEncodersTest, DisplayPreferencesCarryTheNormalisedLanguageAndTheFlag) {
    const PayloadBytes payload =
        EncodeDesktopDisplayPreferences({.languageCode = " SVENSKA", .showBlockNotifications = false});
    // Both the leading blank and the upper case are gone: " SVENSKA" becomes sv_SE, written as a
    // u32 length of 5 and then its five bytes, and the false flag is the last byte.
    EXPECT_EQ(payload, (PayloadBytes{5, 0, 0, 0, 's', 'v', '_', 'S', 'E', 0}));
    DesktopDisplayPreferences decoded;
    ASSERT_TRUE(DecodeDesktopDisplayPreferences(payload, decoded)) << "the service reads what the desktop writes";
    EXPECT_EQ(decoded, (DesktopDisplayPreferences{"sv_SE", false}));

    // Any tag, however long, reduces to one of the two languages, so the bound is never met.
    const PayloadBytes longTag = EncodeDesktopDisplayPreferences({.languageCode = std::string(70000, 'x')});
    // The 70000-character tag falls back to en_GB, and the flag keeps its default of true.
    EXPECT_EQ(longTag, (PayloadBytes{5, 0, 0, 0, 'e', 'n', '_', 'G', 'B', 1}));
}

TEST(RequestEncodersTest, MaxCountIsClampedToTheListBound) {
    struct Case {
        uint32_t maxCount;
        PayloadBytes expected;
    };
    // Only the upper bound applies: 0 passes through as zero, and 1024 (0x400, bytes 00 04 00 00)
    // is both the largest value kept and what every larger value becomes.
    for (const Case& c : std::vector<Case>{{0, {0, 0, 0, 0}},
                                           {50, {50, 0, 0, 0}},
                                           {1024, {0, 4, 0, 0}},
                                           {1025, {0, 4, 0, 0}},
                                           {5000, {0, 4, 0, 0}},
                                           {UINT32_MAX, {0, 4, 0, 0}}}) {
        SCOPED_TRACE(c.maxCount);
        EXPECT_EQ(EncodeMaxCountPayload(c.maxCount), c.expected);
    }
}

}  // namespace
}  // namespace qvsky::agent_contract
