// The address helpers over a table of texts: what parses, its canonical form, and what counts
// as loopback.
#include "service/common/settings/address.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvsky::service {
namespace {

// Each case gives the input text, its expected canonical text (empty when rejected), its family
// and whether it counts as loopback; family is only checked when the text parses.
struct AddressCase {
    const char* input;
    const char* canonical;  // empty: rejected
    int family;
    bool loopback;
};

class AddressTest : public testing::TestWithParam<AddressCase> {};

// One table drives three checks: whether the strict reader parses, the formatted text and the
// loopback answer.
TEST_P(AddressTest, ParsesFormatsAndClassifies) {
    const AddressCase& c = GetParam();
    IpAddress address;
    const bool parsed = ParseIpAddress(c.input, address);
    // A case parses exactly when its expected canonical text is non-empty.
    EXPECT_EQ(parsed, *c.canonical != '\0');
    if (parsed) {
        EXPECT_EQ(address.family, c.family);
    }
    EXPECT_EQ(FormatIpAddress(c.input), c.canonical);
    EXPECT_EQ(IsLoopbackAddress(c.input), c.loopback);
}

const std::vector<AddressCase> kCases = {
    {"192.168.1.20", "192.168.1.20", 4, false},
    {"  10.0.0.1\t", "10.0.0.1", 4, false},
    {"127.0.0.1", "127.0.0.1", 4, true},
    {"127.255.3.4", "127.255.3.4", 4, true},
    {"255.255.255.255", "255.255.255.255", 4, false},
    {"::1", "::1", 6, true},
    {"[::1]", "::1", 6, true},
    {"fe80::1%eth0", "fe80::1", 6, false},
    {"[fe80::1%12]", "fe80::1", 6, false},
    {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 6, false},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6, false},
    {"2001:db8::", "2001:db8::", 6, false},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6, false},
    {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8", 6, false},
    {"::ffff:192.0.2.7", "192.0.2.7", 4, false},
    {"::ffff:127.0.0.1", "127.0.0.1", 4, true},
    {"::ffff:c000:0207", "192.0.2.7", 4, false},
    {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6, false},
    // Rejected: each is loopback by the "does not parse" rule.
    {"", "", 0, true},
    {"-", "", 0, true},
    {"0.0.0.0", "", 0, true},
    {"::", "", 0, true},
    {"::ffff:0.0.0.0", "", 0, true},
    {"host.example", "", 0, true},
    {"12345", "", 0, true},
    {"1.2.3", "", 0, true},
    {"1.2.3.4.5", "", 0, true},
    {"1.2.3.256", "", 0, true},
    {"01.2.3.4", "", 0, true},
    {"1..2.3", "", 0, true},
    {"1.2.3.4 ", "1.2.3.4", 4, false},
    {"1.2.3.4x", "", 0, true},
    {"1:2:3:4:5:6:7:8:9", "", 0, true},
    {"1::2::3", "", 0, true},
    {":1:2:3:4:5:6:7", "", 0, true},
    {"1:2:3:4:5:6:7:", "", 0, true},
    {"1:2:3:4:5:6:7::8", "", 0, true},
    {"12345::1", "", 0, true},
    {"::1.2.3", "", 0, true},
    {"1.2.3.4::", "", 0, true},
    {"[]", "", 0, true},
    {"g::1", "", 0, true},
};

// Tests are named by index because the inputs hold characters that test names cannot contain.
INSTANTIATE_TEST_SUITE_P(Table, AddressTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AddressCase>& param) {
                             return "case" + std::to_string(param.index);
                         });

// The allow list's reader takes the unspecified addresses the strict reader refuses, and nothing
// else it refuses.
TEST_P(AddressTest, TheConfigurationReaderAcceptsWhatTheStrictOneDoesAndTheUnspecifiedAddresses) {
    const AddressCase& c = GetParam();
    const std::string text = c.input;
    // These are the only three rejected inputs the configuration reader must accept.
    const bool unspecified = text == "0.0.0.0" || text == "::" || text == "::ffff:0.0.0.0";
    IpAddress address;
    EXPECT_EQ(ParseConfiguredAddress(c.input, address), *c.canonical != '\0' || unspecified);
    if (unspecified) {
        EXPECT_EQ(address.family, text == "::" ? 6 : 4);
    }
}

TEST(AddressNormalizeTest, TrimsUnwrapsAndDropsTheZone) {
    // Trimming comes first, then unwrapping, then the cut at "%".
    EXPECT_EQ(NormalizeAddressText("  [fe80::1%eth0] "), "fe80::1");
    // A lone "[" lacks the closing bracket, so it is kept.
    EXPECT_EQ(NormalizeAddressText("["), "[");
    // Cutting at the first "%" can leave nothing.
    EXPECT_EQ(NormalizeAddressText("%"), "");
}

}  // namespace
}  // namespace qvsky::service
