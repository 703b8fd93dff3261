/*
 * Checks the UTF-8/UTF-16 conversion against a table of cases: each Utf8Case runs as its own named
 * test of Utf8ToUtf16, and two plain tests cover how Utf16ToUtf8 treats unpaired surrogates and a
 * round trip through both directions.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace qvsky::platform {
namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, Decodes) { EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16); }

// The cases named OverlongSlash, EncodedSurrogate and AboveUnicode expect one U+FFFD per input
// byte, while both truncated cases expect a single U+FFFD for the whole cut-off prefix; the last
// lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToUtf16Test,
                         testing::Values(Utf8Case{"Empty", "", u""},
                                         Utf8Case{"Ascii", "C:\\Program Files", u"C:\\Program Files"},
                                         Utf8Case{"TwoAndThreeByte", "\xC3\xA5\xE2\x82\xAC", u"\u00E5\u20AC"},
                                         Utf8Case{"FourByteIsSurrogatePair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                                         Utf8Case{"StrayContinuation", "a\x80z", u"a\uFFFDz"},
                                         Utf8Case{"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                                         Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                                         Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                                         Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", u"ab\uFFFD"},
                                         Utf8Case{"TruncatedBeforeAscii", "\xE2\x82x", u"\uFFFDx"}),
                         [](const testing::TestParamInfo<Utf8Case>& param) { return std::string(param.param.name); });

TEST(Utf16ToUtf8Test, UnpairedSurrogatesBecomeReplacement) {
    // The literal is split so that the b is not read as one more hex digit of the escape before
    // it.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xD83D)}), "\xEF\xBF\xBD");
}

TEST(Utf16ToUtf8Test, RoundTripsEveryPlane) {
    const std::string text = "x\xC3\xA5\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
}

}  // namespace
}  // namespace qvsky::platform
