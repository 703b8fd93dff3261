/*
 * Tests the block-field helpers against tables of inputs and expected outputs. Country codes run
 * as a parameterised suite with one named case per row. The direction, sanitise and history-text
 * tests loop over pairs, with SCOPED_TRACE naming the failing input.
 */
#include "contract/block_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvsky::agent_contract {
namespace {

struct CountryCase {
    std::string name;
    std::string text;
    std::optional<std::string> expected;
};

class NormalizeCountryCodeTest : public testing::TestWithParam<CountryCase> {};

// Each row's text is compared with its expected optional; an empty string and nullopt are distinct
// outcomes.
TEST_P(NormalizeCountryCodeTest, Normalises) { EXPECT_EQ(NormalizeCountryCode(GetParam().text), GetParam().expected); }

// Empty and blank texts give an engaged empty code, while "XX", "xx" and non-letters give nullopt.
const std::vector<CountryCase> kCountryCases = {
    {"Empty", "", std::string()},
    {"OnlyBlanks", " \t ", std::string()},
    {"UpperCase", "SE", std::string("SE")},
    {"LowerCaseWithBlanks", "  se \r\n", std::string("SE")},
    {"Mixed", "dE", std::string("DE")},
    {"Unknown", "XX", std::nullopt},
    {"UnknownLowerCase", "xx", std::nullopt},
    {"LetterAndDigit", "S1", std::nullopt},
    {"ThreeLetters", "SWE", std::nullopt},
    {"OneLetter", "S", std::nullopt},
    {"InnerBlank", "S E", std::nullopt},
    {"NonAscii", "\xc3\x85S", std::nullopt},
};

// The generator uses each row's name as the test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeCountryCodeTest, testing::ValuesIn(kCountryCases),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

TEST(ParseBlockDirectionTest, ReadsTheTwoWordsInAnyCase) {
    const std::vector<std::pair<std::string, BlockDirection>> cases = {
        {"inbound", BlockDirection::Inbound},   {" Inbound\t", BlockDirection::Inbound},
        {"OUTBOUND", BlockDirection::Outbound}, {"outbound ", BlockDirection::Outbound},
        {"", BlockDirection::Unknown},          {"out", BlockDirection::Unknown},
        {"in bound", BlockDirection::Unknown},  {"2", BlockDirection::Unknown},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseBlockDirection(text), expected);
    }
}

TEST(SanitizeHistoryFieldTest, ReplacesSeparatorsAndControlBytesOnly) {
    // The literal is split so that "f" is not read as part of the "\x01" hex escape.
    EXPECT_EQ(SanitizeHistoryField("a|b\nc\rd\te\x01"
                                   "f"),
              "a b c d e f");
    // DEL (0x7f) and bytes from 0x80 up are kept, since only bytes below 0x20 and "|" are
    // replaced.
    EXPECT_EQ(SanitizeHistoryField("\xc3\xa5\x7f"), "\xc3\xa5\x7f");
}

TEST(HistoryFieldTextTest, SanitisesBeforeTrimming) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {" a|b ", "a b"},
        {"|why|", "why"},
        {"\r\nwhy\r\n", "why"},
        {"a\x01\x1f"
         "b",
         "a  b"},
        {"|\t|", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(HistoryFieldText(text), expected);
    }
}

}  // namespace
}  // namespace qvsky::agent_contract
