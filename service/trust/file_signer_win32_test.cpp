// WinVerifyTrust under Wine with programs signed by osslsigncode at test time. Wine really checks
// the signature's digest, and hands back the signing certificate; it accepts a publisher whatever
// its root or revocation status, so those outcomes are tested through the fake only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/code_signature/code_signature.h"
#include "platform/sha256/sha256.h"
#include "platform/testing/test_support.h"
#include "service/trust/expected_signer_settings.h"
#include "service/trust/file_trust.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

using platform::test::TempFolder;

class FileSignerWindowsTest : public testing::Test {
protected:
    void SetUp() override {
        if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
    }

    std::string Program(const std::string& signer) {
        const std::string path = test::SignedProgramPath(signer);
        EXPECT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(path))) << path;
        return path;
    }
};

TEST_F(FileSignerWindowsTest, UnsignedProgramHasNoSignature) {
    EXPECT_EQ(platform::SystemCodeSignatureTrust().Verify(Program("unsigned")).verification,
              platform::kTrustNoSignature);
}

TEST_F(FileSignerWindowsTest, ByteChangedAfterSigningBreaksTheDigest) {
    TempFolder folder;
    const std::string path = folder.Utf8("program.exe");
    std::string bytes = test::ReadBytes(Program("expected"));
    ASSERT_GT(bytes.size(), 0x1000u);
    bytes[0x800] = static_cast<char>(bytes[0x800] ^ 0x01);  // inside the first section, not a header field
    test::WriteBytes(path, bytes);
    std::vector<std::string> lines;
    EXPECT_FALSE(VerifyFileSigner(path, kExpectedSigner.jurisdictionCountry, kExpectedSigner.organizationNumber,
                                  [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(lines, std::vector<std::string>{"FileTrust: code signature verification failed: " +
                                              std::to_string(platform::kTrustBadDigest)});
}

TEST_F(FileSignerWindowsTest, ExpectedSignerAttributesAreHandedBack) {
    const platform::CodeSignatureCheck check = platform::SystemCodeSignatureTrust().Verify(Program("expected"));
    ASSERT_EQ(check.verification, platform::kTrustSuccess);
    EXPECT_TRUE(check.signerFound);
    EXPECT_EQ(check.jurisdictionCountry, "SE");
    EXPECT_EQ(check.serialNumber, "5591234567");
    EXPECT_EQ(check.organizationIdentifier, "");
    EXPECT_TRUE(
        VerifyFileSigner(Program("expected"), kExpectedSigner.jurisdictionCountry, kExpectedSigner.organizationNumber));
}

// Through the handle of a held file, WinVerifyTrust answers as it does for the path, and the
// file's digest read afterwards is still that of the whole file.
TEST_F(FileSignerWindowsTest, AHeldFileIsCheckedThroughItsHandle) {
    for (const std::string signer : {"expected", "unsigned", "other"}) {
        SCOPED_TRACE(signer);
        platform::ProgramFile held;
        ASSERT_EQ(held.Open(Program(signer)), 0u);
        const platform::CodeSignatureCheck byPath = platform::SystemCodeSignatureTrust().Verify(Program(signer));
        const platform::CodeSignatureCheck byHandle = platform::SystemCodeSignatureTrust().VerifyOpenFile(held);
        EXPECT_EQ(byHandle.verification, byPath.verification);
        EXPECT_EQ(byHandle.signerFound, byPath.signerFound);
        EXPECT_EQ(byHandle.serialNumber, byPath.serialNumber);
        EXPECT_EQ(held.Sha256(), platform::Sha256Of(test::ReadBytes(Program(signer))));
    }
    platform::ProgramFile held;
    ASSERT_EQ(held.Open(Program("expected")), 0u);
    EXPECT_TRUE(VerifyFileSigner(platform::SystemCodeSignatureTrust(), held, kExpectedSigner.jurisdictionCountry,
                                 kExpectedSigner.organizationNumber));
}

TEST_F(FileSignerWindowsTest, OtherOrganisationIsRefusedWithOneLine) {
    std::vector<std::string> lines;
    EXPECT_FALSE(VerifyFileSigner(Program("other"), kExpectedSigner.jurisdictionCountry,
                                  kExpectedSigner.organizationNumber,
                                  [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(lines, std::vector<std::string>{"FileTrust: code signature signer does not match the expected signer"});
}

}  // namespace
}  // namespace qvsky::service
