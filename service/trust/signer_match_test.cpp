/*
 * Table tests for the two normalisers and for SignerMatches. The normaliser tables loop under
 * SCOPED_TRACE, so a failing row names itself. The match table is a parameterised suite whose test
 * names are the row names. The rows cover both subject forms, case and separator folding,
 * near-miss identifiers, and invalid expected values that must never match.
 */
#include "service/trust/signer_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsky::service {
namespace {

struct NormalizeCase {
    std::string name;
    std::string text;
    std::string want;
};

TEST(NormalizeSignerCountryTest, Table) {
    // The non-ASCII row is two bytes, and neither lies in A–Z, so the first of them empties the
    // result instead of counting as a letter.
    const std::vector<NormalizeCase> cases = {
        {"upper", "SE", "SE"},
        {"lower", "se", "SE"},
        {"blanks dropped", " s\tE\r\n", "SE"},
        {"one letter", "S", ""},
        {"three letters", "SEE", ""},
        {"digit", "S1", ""},
        {"hyphen", "S-E", ""},
        {"non-ASCII letter", "S\xC3\x89", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NormalizeSignerCountry(c.text), c.want);
    }
}

TEST(NormalizeSignerOrganisationNumberTest, Table) {
    // Hyphens and blanks may sit anywhere, even at the end, and are dropped. A plus sign is not
    // dropped and empties the result.
    const std::vector<NormalizeCase> cases = {
        {"ten digits", "5591234567", "5591234567"},
        {"hyphen", "559123-4567", "5591234567"},
        {"blanks and hyphens", " 559 123-45\t67-", "5591234567"},
        {"nine digits", "559123456", ""},
        {"eleven digits", "55912345678", ""},
        {"letter", "559123456A", ""},
        {"plus", "559123+4567", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NormalizeSignerOrganisationNumber(c.text), c.want);
    }
}

struct MatchCase {
    std::string name;
    std::string jurisdiction;
    std::string serial;
    std::string organizationId;
    std::string expectedCountry;
    std::string expectedNumber;
    bool want;
};

class SignerMatchesTest : public testing::TestWithParam<MatchCase> {};

TEST_P(SignerMatchesTest, Matches) {
    const MatchCase& c = GetParam();
    // The certificate fields come first and the expected country and number last, matching the
    // order of SignerMatches.
    EXPECT_EQ(SignerMatches(c.jurisdiction, c.serial, c.organizationId, c.expectedCountry, c.expectedNumber), c.want);
}

// NtrWhenJurisdictionDiffers shows the identifier form is tried after the jurisdiction form fails.
// In NtrWithoutHyphen a digit sits where the hyphen must be. ExpectedNineDigits and
// ExpectedElevenDigits carry the same wrong-length number in every field, so they fail only
// because the expected number is invalid.
const std::vector<MatchCase> kMatchCases = {
    {"JurisdictionAndSerial", "SE", "5591234567", "", "SE", "5591234567", true},
    {"LowerCaseCountryAndHyphenatedSerial", "se", "559123-4567", "", "SE", "5591234567", true},
    {"ExpectedWithHyphenAndLowerCase", "SE", "5591234567", "", "se", "559123-4567", true},
    {"OnlyNtrIdentifier", "", "", "NTRSE-5591234567", "SE", "5591234567", true},
    {"NtrLowerCase", "", "", "ntrse-559123-4567", "SE", "5591234567", true},
    {"NtrMixedCaseCountry", "", "", "NtRsE-5591234567", "SE", "5591234567", true},
    {"NtrWhenJurisdictionDiffers", "NO", "5591234567", "NTRSE-5591234567", "SE", "5591234567", true},
    {"NtrOtherCountry", "", "", "NTRNO-5591234567", "SE", "5591234567", false},
    {"NtrWithoutHyphen", "", "", "NTRSE55912345670", "SE", "5591234567", false},
    {"NtrOtherNumber", "", "", "NTRSE-5591234568", "SE", "5591234567", false},
    {"VatIdentifierNotNtr", "", "", "VATSE-5591234567", "SE", "5591234567", false},
    {"NtrTooShort", "", "", "NTRSE-", "SE", "5591234567", false},
    {"OtherCountry", "NO", "5591234567", "", "SE", "5591234567", false},
    {"OtherNumber", "SE", "5591234568", "", "SE", "5591234567", false},
    {"SerialOnly", "", "5591234567", "", "SE", "5591234567", false},
    {"JurisdictionOnly", "SE", "", "", "SE", "5591234567", false},
    {"ExpectedNineDigits", "SE", "559123456", "NTRSE-559123456", "SE", "559123456", false},
    {"ExpectedElevenDigits", "SE", "55912345678", "NTRSE-55912345678", "SE", "55912345678", false},
    {"ExpectedCountryInvalid", "S", "5591234567", "", "S", "5591234567", false},
    {"ExpectedEmpty", "", "", "", "", "", false},
};

// Row names become test names, so each must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, SignerMatchesTest, testing::ValuesIn(kMatchCases),
                         [](const testing::TestParamInfo<MatchCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
