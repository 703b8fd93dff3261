// The CRL fetch of the Linux stand-in against the test cloud, which serves the signing PKI's CRLs:
// with an empty CRL cache the CRL comes over the network and is kept for the next check.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/code_signature/code_signature.h"
#include "platform/code_signature/code_signature_linux.h"
#include "service/trust/expected_signer_settings.h"
#include "service/trust/file_trust.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

class FileSignerFetchTest : public testing::Test {
protected:
    void SetUp() override {
        if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
        setenv("QVSKY_STATE_DIR", state_.Utf8().c_str(), 1);
        test::SetMode(state_.Utf8(), 0700);
        const std::string roots = platform::CodeSigningRootsPath();
        test::WriteBytes(roots, test::ReadBytes(test::SigningPkiDirectory() + "/codesign-ca.pem"));
        test::SetMode(roots, 0644);
    }

    platform::test::TempFolder state_;
};

TEST_F(FileSignerFetchTest, FetchedCrlAcceptsTheExpectedSignerAndIsCached) {
    EXPECT_TRUE(VerifyFileSigner(test::SignedProgramPath("expected"), kExpectedSigner.jurisdictionCountry,
                                 kExpectedSigner.organizationNumber));
    const std::string cached = platform::CodeSigningCrlCachePath("http://localhost:18080/signingca.crl");
    EXPECT_EQ(std::filesystem::status(cached).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
    EXPECT_EQ(test::ReadBytes(cached), test::ReadBytes(test::SigningPkiDirectory() + "/signingca.crl"));
}

TEST_F(FileSignerFetchTest, FetchedCrlRefusesTheRevokedSigner) {
    EXPECT_EQ(platform::SystemCodeSignatureTrust().Verify(test::SignedProgramPath("revoked")).verification,
              platform::kCertRevoked);
}

TEST_F(FileSignerFetchTest, UnservedCrlIsRefused) {
    EXPECT_EQ(platform::SystemCodeSignatureTrust().Verify(test::SignedProgramPath("nocrl")).verification,
              platform::kCertRevocationFailure);
}

}  // namespace
}  // namespace qvsky::service
