// The two file checks on any backend: digests against files written here, and the signer check
// through a fake trust for the outcomes no test machine gives honestly.
#include "service/trust/file_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/code_signature/code_signature_fake.h"
#include "platform/sha256/sha256.h"
#include "platform/testing/test_support.h"
#include "service/trust/expected_signer_settings.h"

namespace qvsky::service {
namespace {

// SHA-256("abc"), FIPS 180-4 example.
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same digest in upper case. The checker refuses it as invalid, so only lower-case hex is
// accepted.
constexpr char kAbcDigestUpper[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// One table row: whether the program file is written, the expected digest text, the wanted result,
// and the single log line wanted after the "FileTrust: " prefix.
struct Sha256Case {
    std::string name;
    bool fileExists;
    std::string expected;
    bool want;
    std::string logLine;  // empty: no line
};

class VerifyFileSha256Test : public testing::TestWithParam<Sha256Case> {};

TEST_P(VerifyFileSha256Test, ResultAndLog) {
    const Sha256Case& c = GetParam();
    platform::test::TempFolder folder;
    const std::string path = folder.Utf8("program");
    // The file holds the three bytes "abc" only when the row asks for it, so MissingFile reaches
    // the held overload as a ProgramFile whose Open failed.
    if (c.fileExists) std::ofstream(platform::test::PathFromUtf8(path), std::ios::binary) << "abc";
    // By path, and through a held file (one that could not be opened is not open).
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held file" : "path");
        platform::ProgramFile file;
        // The Open result is deliberately ignored: for a missing file the ProgramFile stays
        // unopened, and the check must still fail with the open-failure line.
        if (held) file.Open(path);
        std::vector<std::string> lines;
        // Collects every line the checker logs, so the test can require exactly one line or none
        // at all.
        const TrustLogCallback log = [&](const std::string& line) { lines.push_back(line); };
        EXPECT_EQ(held ? VerifyFileSha256(file, c.expected, log) : VerifyFileSha256(path, c.expected, log), c.want);
        if (c.logLine.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"FileTrust: " + c.logLine});
        }
    }
}

// Mismatch changes only the last hex digit from d to e, so the digest is well-formed but wrong.
// InvalidBeforeMissingFile has both no file and a bad digest, and the log names the digest, so the
// digest is validated before the file is opened.
const std::vector<Sha256Case> kSha256Cases = {
    {"Match", true, kAbcDigest, true, ""},
    {"UpperCaseRightDigest", true, kAbcDigestUpper, false, "invalid expected SHA-256"},
    {"TooShort", true, std::string(kAbcDigest).substr(1), false, "invalid expected SHA-256"},
    {"TooLong", true, std::string(kAbcDigest) + "0", false, "invalid expected SHA-256"},
    {"NotHex", true, std::string(kAbcDigest).replace(0, 1, "g"), false, "invalid expected SHA-256"},
    {"Empty", true, "", false, "invalid expected SHA-256"},
    {"MissingFile", false, kAbcDigest, false, "could not open file for SHA-256 verification"},
    {"Mismatch", true, std::string(kAbcDigest).replace(63, 1, "e"), false, "file SHA-256 did not match"},
    {"InvalidBeforeMissingFile", false, kAbcDigestUpper, false, "invalid expected SHA-256"},
};

// The name lambda makes each row's name its test name, so row names must be unique and usable as
// test names.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyFileSha256Test, testing::ValuesIn(kSha256Cases),
                         [](const testing::TestParamInfo<Sha256Case>& param) { return param.param.name; });

TEST(VerifyFileSha256Test, FileLargerThanOneReadAndNoLogCallback) {
    platform::test::TempFolder folder;
    const std::string path = folder.Utf8("large");
    // The size is 3 * 65536 + 17 = 196625 bytes: three full 65536-byte blocks plus a 17-byte tail,
    // so the hash must span several reads and a short last one.
    std::string content(3 * 65536 + 17, '\0');
    // Byte i is the low 8 bits of i * 131 + 7, for example 7 for byte 0 and 138 for byte 1, so the
    // content is not one repeated value.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    std::ofstream(platform::test::PathFromUtf8(path), std::ios::binary) << content;
    // The wanted digest comes from hashing the same content in memory, written as lower-case hex
    // as the checker requires.
    const std::string digest = platform::ToLowerHex(*platform::Sha256Of(content));
    EXPECT_TRUE(VerifyFileSha256(path, digest));
    // Without a log callback the checker must still return false on a mismatch.
    EXPECT_FALSE(VerifyFileSha256(path, kAbcDigest));
    platform::ProgramFile file;
    // Zero means the open succeeded. The held-file checks below need an open file.
    ASSERT_EQ(file.Open(path), 0u);
    EXPECT_TRUE(VerifyFileSha256(file, digest));
    EXPECT_TRUE(VerifyFileSha256(file, digest)) << "a second check reads the file from its start again";
}

// One row of the signer table: the fake's answer for the file, the wanted result, and the single
// log line after the prefix.
struct SignerCase {
    std::string name;
    platform::CodeSignatureCheck check;
    bool want;
    std::string logLine;
};

class VerifyFileSignerFakeTest : public testing::TestWithParam<SignerCase> {};

TEST_P(VerifyFileSignerFakeTest, ResultAndLog) {
    const SignerCase& c = GetParam();
    // The fake answers from its files map keyed by path, here "program", and counts each verify in
    // verifyCalls.
    platform::FakeCodeSignatureTrust trust;
    trust.files["program"] = c.check;
    std::vector<std::string> lines;
    EXPECT_EQ(
        VerifyFileSigner(trust, "program", kExpectedSigner.jurisdictionCountry, kExpectedSigner.organizationNumber,
                         [&](const std::string& line) { lines.push_back(line); }),
        c.want);
    // Every row reaches the trust exactly once, including the rows that fail.
    EXPECT_EQ(trust.verifyCalls, 1);
    if (c.logLine.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{"FileTrust: " + c.logLine});
    }
}

// A successful check that carries a signing certificate with the given jurisdiction, serial number
// and organisation identifier.
platform::CodeSignatureCheck Signed(std::string jurisdiction, std::string serial, std::string organizationId) {
    return {platform::kTrustSuccess, true, std::move(jurisdiction), std::move(serial), std::move(organizationId)};
}

// A failed check with the given result code and no certificate fields.
platform::CodeSignatureCheck Failed(int32_t result) { return {result, false, "", "", ""}; }

// Failed rows log the result code in decimal, so negative codes appear as signed 32-bit numbers.
// OtherOrganisation passes the trust but fails the signer match. NoSignerCertificate fails on the
// missing certificate even though its fields are filled.
const std::vector<SignerCase> kSignerCases = {
    {"ExpectedSigner", Signed("se", "559123-4567", ""), true, ""},
    {"NtrForm", Signed("", "", "NTRSE-5591234567"), true, ""},
    {"OtherOrganisation", Signed("SE", "5560000001", ""), false,
     "code signature signer does not match the expected signer"},
    {"NoSignerCertificate",
     {platform::kTrustSuccess, false, "SE", "5591234567", ""},
     false,
     "code signature has no signing certificate"},
    {"Unsigned", Failed(platform::kTrustNoSignature), false, "code signature verification failed: -2146762496"},
    {"UntrustedRoot", Failed(platform::kCertUntrustedRoot), false, "code signature verification failed: -2146762487"},
    {"Revoked", Failed(platform::kCertRevoked), false, "code signature verification failed: -2146762484"},
    {"RevocationUnknown", Failed(platform::kCertRevocationFailure), false,
     "code signature verification failed: -2146762482"},
    {"MissingFile", Failed(2), false, "code signature verification failed: 2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VerifyFileSignerFakeTest, testing::ValuesIn(kSignerCases),
                         [](const testing::TestParamInfo<SignerCase>& param) { return param.param.name; });

// A held file is checked through the open file; one that could not be opened is not checked at all.
TEST(VerifyFileSignerFakeTest, HeldFile) {
    // A real file is needed because the held overload takes an opened ProgramFile. The fake is
    // keyed by that file's full path.
    platform::test::TempFolder folder;
    const std::string path = folder.Utf8("program");
    std::ofstream(platform::test::PathFromUtf8(path), std::ios::binary) << "program";
    platform::FakeCodeSignatureTrust trust;
    trust.files[path] = Signed("SE", "5591234567", "");
    platform::ProgramFile file;
    ASSERT_EQ(file.Open(path), 0u);
    EXPECT_TRUE(VerifyFileSigner(trust, file, kExpectedSigner.jurisdictionCountry, kExpectedSigner.organizationNumber));
    // openFileChecks counts checks made through the open file, so a count of one shows the held
    // overload went that way.
    EXPECT_EQ(trust.openFileChecks, 1);

    platform::ProgramFile missing;
    // Open returns nonzero for a file that does not exist, and the unopened ProgramFile is then
    // passed on regardless.
    EXPECT_NE(missing.Open(folder.Utf8("missing")), 0u);
    std::vector<std::string> lines;
    EXPECT_FALSE(VerifyFileSigner(trust, missing, kExpectedSigner.jurisdictionCountry,
                                  kExpectedSigner.organizationNumber,
                                  [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(lines, std::vector<std::string>{"FileTrust: could not open file for code signature verification"});
    // Still one: the unopened file made no verify call, so only the earlier held check is counted.
    EXPECT_EQ(trust.verifyCalls, 1);
}

// Nine digits normalise to empty, so the match is refused before the certificate is looked at,
// even though the certificate carries the same nine digits in both forms.
TEST(VerifyFileSignerFakeTest, InvalidExpectedNumberNeverMatches) {
    platform::FakeCodeSignatureTrust trust;
    trust.files["program"] = Signed("SE", "559123456", "NTRSE-559123456");
    EXPECT_FALSE(VerifyFileSigner(trust, "program", "SE", "559123456"));
}

}  // namespace
}  // namespace qvsky::service
