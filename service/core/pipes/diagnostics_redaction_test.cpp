// The redaction table: what is masked, what is left alone, and that no value can start a new line.
#include "service/core/pipes/diagnostics_redaction.h"

#include <gtest/gtest.h>

namespace qvsky::service {
namespace {

// name becomes the test name through the name generator, so each must be unique and hold only
// letters, digits and underscores.
struct RedactionCase {
    std::string name;
    std::string input;
    std::string expected;
};

// Sixty-four lower-case hex digits, the exact length RedactHexTokens replaces.
const std::string k64(64, 'a');

class RedactionTest : public testing::TestWithParam<RedactionCase> {};

// Each row goes through the full chain, so the secret pass, the hex pass and the line-break
// rewrite act together.
TEST_P(RedactionTest, MasksSecretsAndTokensOnly) {
    EXPECT_EQ(RedactDiagnosticValue(GetParam().input), GetParam().expected);
}

// KeyAtTheEndOfAWord and KeyWithoutSeparator pin that names match inside words but need a
// separator. ForgedLine shows text after a line break staying on the value's own line.
INSTANTIATE_TEST_SUITE_P(Table, RedactionTest,
                         testing::ValuesIn(std::vector<RedactionCase>{
                             {"PlainText", "nothing to hide", "nothing to hide"},
                             {"ColonAndComma", "token: abc, def", "token: <redacted-secret>, def"},
                             {"QuotedKeyAndValue", "\"token\"=\"abc\"", "\"token\"=\"<redacted-secret>\""},
                             {"KeyAtTheEndOfAWord", "monkey=banana", "monkey=<redacted-secret>"},
                             {"KeyWithoutSeparator", "keyboard=x", "keyboard=x"},
                             {"AnyCase", "API_KEY = s3cr3t;rest", "API_KEY = <redacted-secret>;rest"},
                             {"KeyThenWhiteSpaceAndEnd", "token  ", "token  "},
                             {"KeyThenOtherCharacter", "token-x=1", "token-x=1"},
                             {"KeyThenQuoteAndEnd", "token\"", "token\""},
                             {"ValueUpToAmpersand", "a=1&key=xyz&b=2", "a=1&key=<redacted-secret>&b=2"},
                             {"EmptyValue", "key=", "key=<redacted-secret>"},
                             {"Exactly64HexDigits", k64, "<redacted-token>"},
                             {"HexTokenInsideText", "id " + k64 + ".", "id <redacted-token>."},
                             {"UpperCaseHex", std::string(64, 'F'), "<redacted-token>"},
                             {"63Digits", std::string(63, 'a'), std::string(63, 'a')},
                             {"65Digits", std::string(65, 'a'), std::string(65, 'a')},
                             {"TokenAsSecretValue", "token=" + k64, "token=<redacted-secret>"},
                             {"LineFeedBecomesSpace", "one\ntwo\r\nthree", "one two  three"},
                             {"ForgedLine", "x\nconfig.path=evil", "x config.path=evil"},
                         }),
                         [](const testing::TestParamInfo<RedactionCase>& c) { return c.param.name; });

// The same input gets a secret mask from one pass and a token mask from the other.
// RedactDiagnosticValue settles this by running the secret pass first.
TEST(RedactionPartsTest, EachPassDoesItsOwnJob) {
    EXPECT_EQ(RedactSecretValues("key=" + k64), "key=<redacted-secret>");
    EXPECT_EQ(RedactHexTokens("key=" + k64), "key=<redacted-token>");
    size_t length = 0;
    // Matching starts at the given position, ignores case and reports the matched name's size.
    EXPECT_TRUE(MatchSecretKeyName("xTOKEN", 1, length));
    EXPECT_EQ(length, 5u);
    // Two characters are too short for either name, so the size check skips both.
    EXPECT_FALSE(MatchSecretKeyName("ke", 0, length));
    // The streamed int names the failing character, since most of these are unprintable.
    for (const char c : std::string("\"&')],; \t\n\v\f\r")) EXPECT_TRUE(IsSecretValueTerminator(c)) << int(c);
    EXPECT_FALSE(IsSecretValueTerminator('='));
}

}  // namespace
}  // namespace qvsky::service
