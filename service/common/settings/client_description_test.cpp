// The client description from fixed machine facts, and the form encoding of its values.
#include "service/common/settings/client_description.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/system_info/system_info_fake.h"

namespace qvsky::service {
namespace {

// One row of the encoding table. name becomes the test-name suffix through the generator lambda at
// instantiation, input goes to PercentEncode, and expected is the exact output.
struct EncodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class PercentEncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncodeTest, EncodesByteByByte) { EXPECT_EQ(PercentEncode(GetParam().input), GetParam().expected); }

// The ControlAndHighBytes input is built with an explicit length of 4, so its leading zero byte is
// kept instead of ending the literal.
const std::vector<EncodeCase> kEncodeCases = {
    {"Unreserved", "AZaz09-._~", "AZaz09-._~"},
    {"Blank", "a b", "a+b"},
    {"FormSeparators", "+&=", "%2B%26%3D"},
    {"Parentheses", "(build 1)", "%28build+1%29"},
    {"Utf8UpperCaseHex", "\xC3\xA5\xE2\x82\xAC", "%C3%A5%E2%82%AC"},
    {"ControlAndHighBytes", std::string("\0\n\x7F\xFF", 4), "%00%0A%7F%FF"},
    {"Empty", "", ""},
};

// The lambda names each instance after its name field, so a failure reports, for example,
// Table/PercentEncodeTest.EncodesByteByByte/Blank. Each name must therefore be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Table, PercentEncodeTest, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase>& param) { return std::string(param.param.name); });

struct OsCase {
    const char* name;
    std::map<std::u16string, std::u16string> values;
    const char* expected;
};

class DescribeOperatingSystemTest : public testing::TestWithParam<OsCase> {};

// The values map is copied into the fake as its version values, so a key left out of the map reads
// as absent.
TEST_P(DescribeOperatingSystemTest, CombinesTheValues) {
    platform::FakeSystemInfo system;
    system.currentVersion = GetParam().values;
    EXPECT_EQ(DescribeOperatingSystem(system), GetParam().expected);
}

// Full shows DisplayVersion winning over ReleaseId. EmptyDisplayVersionFallsBack shows an empty
// label being treated as missing. NothingAtAll and OnlyBuild show the "Windows" default with and
// without a build.
const std::vector<OsCase> kOsCases = {
    {"Full",
     {{u"ProductName", u"Windows 10 Pro"},
      {u"DisplayVersion", u"22H2"},
      {u"ReleaseId", u"2009"},
      {u"CurrentBuildNumber", u"19045"}},
     "Windows 10 Pro 22H2 (build 19045)"},
    {"EmptyDisplayVersionFallsBack",
     {{u"ProductName", u"Windows 10 Pro"}, {u"DisplayVersion", u""}, {u"ReleaseId", u"1909"}},
     "Windows 10 Pro 1909"},
    {"NothingAtAll", {}, "Windows"},
    {"OnlyBuild", {{u"CurrentBuildNumber", u"7601"}}, "Windows (build 7601)"},
    {"NonAscii", {{u"ProductName", u"Windows \u00C5"}}, "Windows \xC3\x85"},
};

INSTANTIATE_TEST_SUITE_P(Table, DescribeOperatingSystemTest, testing::ValuesIn(kOsCases),
                         [](const testing::TestParamInfo<OsCase>& param) { return std::string(param.param.name); });

TEST(ClientDescriptionTest, QueryStringEncodesEveryValue) {
    platform::FakeSystemInfo system;
    // In the expected text, 0xC5 becomes %C5 and the blank becomes +. In the version, & and =
    // become %26 and %3D, so they cannot split the form fields.
    system.computerName = std::string("PC-\xC5 1");  // ANSI bytes as the system returns them
    system.currentVersion = {{u"ProductName", u"Windows 11 Home"}, {u"CurrentBuildNumber", u"22631"}};
    EXPECT_EQ(BuildClientQueryString("4.0.6.0 beta&x=1", system),
              "&name=PC-%C5+1&version=4.0.6.0+beta%26x%3D1&os=Windows+11+Home+%28build+22631%29");
    // Without a computer name the name part is dropped, and the string starts at "&version=".
    system.computerName.reset();
    EXPECT_EQ(BuildClientQueryString("1", system), "&version=1&os=Windows+11+Home+%28build+22631%29");
}

TEST(ClientDescriptionTest, WideToUtf8ReplacesUnpairedSurrogates) {
    EXPECT_EQ(WideToUtf8(u""), "");
    EXPECT_EQ(WideToUtf8(u"a\u00E5\U0001F600"), "a\xC3\xA5\xF0\x9F\x98\x80");
    // 0xD800 on its own is an unpaired high surrogate; it becomes U+FFFD, the bytes EF BF BD,
    // while the letters around it are kept. The expected literal is split so that \xBD is not read
    // together with the following b as one longer hex escape.
    EXPECT_EQ(WideToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}),
              "a\xEF\xBF\xBD"
              "b");
}

// Runs against the real system, so only the shape is checked: the name part comes first, and the
// version is followed directly by the os part.
TEST(ClientDescriptionTest, ThisMachineIsDescribed) {
    const std::string query = BuildClientQueryString("4.0.6.0");
    EXPECT_EQ(query.rfind("&name=", 0), 0u);
    EXPECT_NE(query.find("&version=4.0.6.0&os="), std::string::npos);
    EXPECT_FALSE(DescribeOperatingSystem().empty());
}

}  // namespace
}  // namespace qvsky::service
