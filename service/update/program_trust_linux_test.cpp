// The product signer and installed-service-program checks on programs signed by the test signing PKI
// (the Linux code-signature stand-in; Wine accepts any signer, so these outcomes are tested here).
#include "service/update/program_trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sha256/sha256.h"
#include "platform/testing/test_support.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

namespace fs = std::filesystem;

// Copies a prebuilt program signed by the named test signer under the given name. The overwrite
// option lets a test reuse one name, as the signer test does with "program".
std::string SignedCopy(const platform::test::TempFolder& folder, const std::string& signer, const std::string& name) {
    const std::string path = folder.Utf8(name);
    fs::copy_file(platform::test::PathFromUtf8(platform::test::ProgramBesideThisOne("update_signed_" + signer)),
                  platform::test::PathFromUtf8(path), fs::copy_options::overwrite_existing);
    return path;
}

// A file that cannot be opened counts as not product-signed.
bool ProductSigned(const std::string& path) {
    platform::ProgramFile program;
    return program.Open(path) == 0 && VerifyProductSigner(program);
}

// Skipped where no test signing PKI is set up, since the signed programs need it.
TEST(ProgramTrustLinuxTest, AcceptsOnlyTheProductSigner) {
    if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
    platform::test::TempFolder folder;
    EXPECT_TRUE(ProductSigned(SignedCopy(folder, "expected", "program")));
    EXPECT_FALSE(ProductSigned(SignedCopy(folder, "other", "program")));
}

// A file named for the Linux service program but with ".exe" fails on its name before any
// signature is read. The other signer's program fails with no digest set, but passes once the
// built-in digest is that file's own. Changing the first digit to 'a', or to 'b' when it already
// is 'a', always makes the digest differ, so it fails again.
TEST(ProgramTrustLinuxTest, TheInstalledServiceProgramIsNamedAndSignedOrHasTheBuiltInDigest) {
    if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
    platform::test::TempFolder folder;
    EXPECT_TRUE(VerifyInstalledServiceProgram(SignedCopy(folder, "expected", "QVSkyAPI")));
    EXPECT_FALSE(VerifyInstalledServiceProgram(SignedCopy(folder, "expected", "QVSkyAPI.exe")))
        << "the Linux program name has no .exe";
    const std::string other = SignedCopy(folder, "other", "QVSkyAPI");
    EXPECT_FALSE(VerifyInstalledServiceProgram(other));
    ServiceProgramTrust trust;
    trust.builtInSha256 = FileSha256Hex(other);
    EXPECT_TRUE(VerifyInstalledServiceProgram(other, trust));
    trust.builtInSha256[0] = trust.builtInSha256[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(VerifyInstalledServiceProgram(other, trust));
}

// 200000 bytes span three full 64 KiB blocks and a partial one, so the digest must cover every
// block. A missing file gives the empty string.
TEST(ProgramTrustLinuxTest, TheDigestIsLowerCaseHexOfTheWholeFile) {
    platform::test::TempFolder folder;
    const std::string path = folder.Utf8("file");
    test::WriteBytes(path, std::string(200000, 'q'));
    EXPECT_EQ(FileSha256Hex(path), platform::ToLowerHex(*platform::Sha256Of(std::string(200000, 'q'))));
    EXPECT_EQ(FileSha256Hex(folder.Utf8("missing")), "");
}

}  // namespace
}  // namespace qvsky::service
