// The signer check through the real Linux stand-in, with the test signing PKI: the state directory
// trusts its code-signing root and its CRL cache holds the CRLs (make_signing_pki), so nothing here
// goes to the network. Each signer's outcome, and files damaged after signing.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/code_signature/code_signature.h"
#include "platform/code_signature/code_signature_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "service/trust/expected_signer_settings.h"
#include "service/trust/file_trust.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

using platform::test::TempFolder;

// Ways to damage a copy of a signed program; each trailer damage is expected to read as no
// signature rather than as a bad digest.
enum class Damage { kNone, kContentByte, kCutLastByte, kLengthPlusOne, kLengthMinusOne, kByteAfterTrailer, kMagic };

// One case: which signed program to copy, how to damage the copy, the system trust's raw code,
// VerifyFileSigner's verdict, and the text expected after the log prefix.
struct SignerCase {
    std::string name;
    std::string signer;
    Damage damage;
    int32_t wantResult;
    bool wantTrusted;
    std::string wantLog;  // empty: no line
};

// `trailer` is the offset of the signature trailer's first byte, counted back from the end, so the
// file must be longer than kSignatureTrailerSize, and longer than 100 bytes for the content flip.
std::string Damaged(std::string bytes, Damage damage) {
    const size_t trailer = bytes.size() - platform::kSignatureTrailerSize;
    switch (damage) {
        case Damage::kNone:
            break;
        case Damage::kContentByte:
            // Flipping the low bit of byte 100 leaves the length and the trailer intact, so only
            // the digest differs and kTrustBadDigest is expected.
            bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
            break;
        case Damage::kCutLastByte:
            bytes.pop_back();
            break;
        case Damage::kLengthPlusOne:
            // The case names treat the trailer's first byte as its length; adding or subtracting
            // one there wraps within char.
            bytes[trailer] = static_cast<char>(bytes[trailer] + 1);
            break;
        case Damage::kLengthMinusOne:
            bytes[trailer] = static_cast<char>(bytes[trailer] - 1);
            break;
        case Damage::kByteAfterTrailer:
            bytes.push_back('\0');
            break;
        case Damage::kMagic:
            // The case names call the final byte the trailer's magic.
            bytes.back() = 'X';
            break;
    }
    return bytes;
}

class FileSignerLinuxTest : public testing::TestWithParam<SignerCase> {};

// Each case is checked twice: the raw code from SystemCodeSignatureTrust, then VerifyFileSigner's
// verdict and log. The log must be empty on acceptance and exactly one prefixed line on refusal.
TEST_P(FileSignerLinuxTest, Outcome) {
    const SignerCase& c = GetParam();
    if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
    const std::string program = test::SignedProgramPath(c.signer);
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    TempFolder folder;
    const std::string path = folder.Utf8("program");
    // Damage is applied to a copy in a fresh folder, so the shared signed program stays intact for
    // later cases.
    test::WriteBytes(path, Damaged(test::ReadBytes(program), c.damage));

    EXPECT_EQ(platform::SystemCodeSignatureTrust().Verify(path).verification, c.wantResult);
    std::vector<std::string> lines;
    EXPECT_EQ(VerifyFileSigner(path, kExpectedSigner.jurisdictionCountry, kExpectedSigner.organizationNumber,
                               [&](const std::string& line) { lines.push_back(line); }),
              c.wantTrusted);
    if (c.wantLog.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        // The expected line is the prefix plus the text SignerVerdict builds, so a change of
        // wording there must be mirrored here.
        EXPECT_EQ(lines, std::vector<std::string>{"FileTrust: " + c.wantLog});
    }
}

// Builds SignerVerdict's refusal text for a failed code, with the constant's value in decimal.
std::string Failed(int32_t result) { return "code signature verification failed: " + std::to_string(result); }

// OtherOrganisation shows that a fully trusted signature is still refused when the certificate
// names another organisation. Every case after it fails at verification, so its log line is Failed
// of its code.
const std::vector<SignerCase> kCases = {
    {"ExpectedSigner", "expected", Damage::kNone, platform::kTrustSuccess, true, ""},
    {"NtrIdentifierOnly", "ntr", Damage::kNone, platform::kTrustSuccess, true, ""},
    {"OtherOrganisation", "other", Damage::kNone, platform::kTrustSuccess, false,
     "code signature signer does not match the expected signer"},
    {"Revoked", "revoked", Damage::kNone, platform::kCertRevoked, false, Failed(platform::kCertRevoked)},
    {"UntrustedCa", "untrusted", Damage::kNone, platform::kCertUntrustedRoot, false,
     Failed(platform::kCertUntrustedRoot)},
    {"CrlUnreachable", "nocrl", Damage::kNone, platform::kCertRevocationFailure, false,
     Failed(platform::kCertRevocationFailure)},
    {"ServerUsageOnly", "wrongusage", Damage::kNone, platform::kCertWrongUsage, false,
     Failed(platform::kCertWrongUsage)},
    {"Unsigned", "unsigned", Damage::kNone, platform::kTrustNoSignature, false, Failed(platform::kTrustNoSignature)},
    {"ByteChangedAfterSigning", "expected", Damage::kContentByte, platform::kTrustBadDigest, false,
     Failed(platform::kTrustBadDigest)},
    {"TrailerCut", "expected", Damage::kCutLastByte, platform::kTrustNoSignature, false,
     Failed(platform::kTrustNoSignature)},
    {"TrailerLengthTooLarge", "expected", Damage::kLengthPlusOne, platform::kTrustNoSignature, false,
     Failed(platform::kTrustNoSignature)},
    {"TrailerLengthTooSmall", "expected", Damage::kLengthMinusOne, platform::kTrustNoSignature, false,
     Failed(platform::kTrustNoSignature)},
    {"ByteAfterTrailer", "expected", Damage::kByteAfterTrailer, platform::kTrustNoSignature, false,
     Failed(platform::kTrustNoSignature)},
    {"TrailerMagicForged", "expected", Damage::kMagic, platform::kTrustNoSignature, false,
     Failed(platform::kTrustNoSignature)},
};

// Tests are named after their cases, so names must stay unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Signers, FileSignerLinuxTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SignerCase>& param) { return param.param.name; });

// The certificate carries the number without its hyphen and no organisation identifier, yet
// VerifyFileSigner accepts this signer against the hyphenated kExpectedSigner value.
TEST(FileSignerLinuxTest, SignerAttributesOfTheExpectedSigner) {
    if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
    const platform::CodeSignatureCheck check =
        platform::SystemCodeSignatureTrust().Verify(test::SignedProgramPath("expected"));
    EXPECT_EQ(check.verification, platform::kTrustSuccess);
    EXPECT_TRUE(check.signerFound);
    EXPECT_EQ(check.jurisdictionCountry, "SE");
    EXPECT_EQ(check.serialNumber, "5591234567");
    EXPECT_EQ(check.organizationIdentifier, "");
}

// The check of a held file reads the open file: another file renamed onto its path changes nothing.
TEST(FileSignerLinuxTest, AHeldFileIsCheckedNotWhatItsPathNamesNow) {
    if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
    TempFolder folder;
    const std::string path = folder.Utf8("program");
    const std::string unsignedCopy = folder.Utf8("unsigned");
    test::WriteBytes(path, test::ReadBytes(test::SignedProgramPath("expected")));
    test::WriteBytes(unsignedCopy, test::ReadBytes(test::SignedProgramPath("unsigned")));
    // The file is opened before the unsigned copy is renamed onto its path; that order is what
    // makes the held file and the path name two different files.
    platform::ProgramFile held;
    ASSERT_EQ(held.Open(path), 0u);
    ASSERT_EQ(std::rename(unsignedCopy.c_str(), path.c_str()), 0);
    EXPECT_EQ(platform::SystemCodeSignatureTrust().VerifyOpenFile(held).verification, platform::kTrustSuccess);
    EXPECT_TRUE(VerifyFileSigner(platform::SystemCodeSignatureTrust(), held, kExpectedSigner.jurisdictionCountry,
                                 kExpectedSigner.organizationNumber));
    EXPECT_EQ(platform::SystemCodeSignatureTrust().Verify(path).verification, platform::kTrustNoSignature);
}

TEST(FileSignerLinuxTest, MissingFileGivesItsErrorNumber) {
    TempFolder folder;
    // No PKI is needed, so there is no skip; verification then carries the failed open's error
    // number instead of a trust code.
    EXPECT_EQ(platform::SystemCodeSignatureTrust().Verify(folder.Utf8("missing")).verification, 2);
}

// A state directory of this test's own: the roots file and the CRL cache as the test makes them.
class PrivateStateTest : public testing::Test {
protected:
    // Points QVSKY_STATE_DIR at a fresh owner-only folder and keeps any earlier value for
    // TearDown. An earlier empty value and no value are both restored as unset.
    void SetUp() override {
        if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
        const char* previous = std::getenv("QVSKY_STATE_DIR");
        previous_ = previous != nullptr ? previous : "";
        setenv("QVSKY_STATE_DIR", state_.Utf8().c_str(), 1);
        test::SetMode(state_.Utf8(), 0700);
    }
    void TearDown() override {
        if (previous_.empty()) {
            unsetenv("QVSKY_STATE_DIR");
        } else {
            setenv("QVSKY_STATE_DIR", previous_.c_str(), 1);
        }
    }

    // Installs the test CA certificate as the roots file with the given mode, so a test can make
    // it writable by group or others.
    void TrustTestRoot(unsigned mode) {
        const std::string roots = platform::CodeSigningRootsPath();
        test::WriteBytes(roots, test::ReadBytes(test::SigningPkiDirectory() + "/codesign-ca.pem"));
        test::SetMode(roots, mode);
    }

    // Caches the code-signing CA's CRL under the URL the nocrl signer names, which nobody serves:
    // that signer is then accepted exactly when the cache is read.
    void CacheCrlForUnservedUrl(unsigned directoryMode, unsigned fileMode) {
        const std::string file = platform::CodeSigningCrlCachePath("http://localhost:18080/signingmissing.crl");
        const std::string directory = platform::test::Utf8FromPath(platform::test::PathFromUtf8(file).parent_path());
        std::filesystem::create_directories(platform::test::PathFromUtf8(directory));
        test::WriteBytes(file, test::ReadBytes(test::SigningPkiDirectory() + "/signingca.crl"));
        // Modes are applied only after the file is written, so a mode under test cannot block the
        // write.
        test::SetMode(file, fileMode);
        test::SetMode(directory, directoryMode);
    }

    int32_t Verify(const std::string& signer) {
        return platform::SystemCodeSignatureTrust().Verify(test::SignedProgramPath(signer)).verification;
    }

    TempFolder state_;
    std::string previous_;
};

// The nocrl signer can pass only through the cached CRL, because its URL is not served.
TEST_F(PrivateStateTest, CachedCrlIsUsedWithoutFetching) {
    TrustTestRoot(0644);
    CacheCrlForUnservedUrl(0700, 0600);
    EXPECT_EQ(Verify("nocrl"), platform::kTrustSuccess);
}

TEST_F(PrivateStateTest, NoRootsFileTrustsNothing) {
    CacheCrlForUnservedUrl(0700, 0600);
    EXPECT_EQ(Verify("nocrl"), platform::kCertUntrustedRoot);
}

TEST_F(PrivateStateTest, RootsFileWritableByOthersIsNotRead) {
    // SCOPED_TRACE prints the mode in decimal: 0664 shows as 436, 0646 as 422. Each pass rewrites
    // the roots file in the same state folder.
    for (const unsigned mode : {0664, 0646}) {
        SCOPED_TRACE(mode);
        TrustTestRoot(mode);
        CacheCrlForUnservedUrl(0700, 0600);
        EXPECT_EQ(Verify("nocrl"), platform::kCertUntrustedRoot);
    }
}

TEST_F(PrivateStateTest, CrlCacheWritableByOthersIsNotRead) {
    TrustTestRoot(0644);
    // The pairs make the cache file group-writable, then its directory writable by everyone. In
    // both cases the cache is passed over and the fetch from the unserved URL fails. The trace
    // shows decimals, e.g. "448 400" for 0700 and 0620.
    for (const auto& [directoryMode, fileMode] :
         std::vector<std::pair<unsigned, unsigned>>{{0700, 0620}, {0777, 0600}}) {
        SCOPED_TRACE(std::to_string(directoryMode) + " " + std::to_string(fileMode));
        CacheCrlForUnservedUrl(directoryMode, fileMode);
        EXPECT_EQ(Verify("nocrl"), platform::kCertRevocationFailure);
    }
}

}  // namespace
}  // namespace qvsky::service
