#include "service/trust/file_trust.h"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/file_read/file_read.h"
#include "platform/sha256/sha256.h"
#include "service/trust/signer_match.h"

namespace qvsky::service {
namespace {

constexpr size_t kReadSize = 64 * 1024;

bool Fail(const TrustLogCallback& log, std::string_view message) {
    if (log) log(kFileTrustLogPrefix + std::string(message));
    return false;
}

bool IsLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

bool VerifyFileSha256(const std::string& path, std::string_view expected, const TrustLogCallback& log) {
    if (!IsLowerHexDigest(expected)) return Fail(log, "invalid expected SHA-256");
    platform::InputFile file;
    if (file.Open(path) != 0) return Fail(log, "could not open file for SHA-256 verification");
    platform::Sha256 hash;
    std::vector<uint8_t> buffer(kReadSize);
    for (;;) {
        size_t read = 0;
        if (!file.Read(buffer.data(), buffer.size(), read)) return Fail(log, "could not calculate file SHA-256");
        if (read == 0) break;
        if (!hash.Update(std::span<const uint8_t>(buffer.data(), read)))
            return Fail(log, "could not calculate file SHA-256");
    }
    const auto digest = hash.Finish();
    if (!digest) return Fail(log, "could not calculate file SHA-256");
    if (platform::ToLowerHex(*digest) != expected) return Fail(log, "file SHA-256 did not match");
    return true;
}

bool VerifyFileSigner(const std::string& path, std::string_view expectedCountry,
                      std::string_view expectedOrganisationNumber, const TrustLogCallback& log) {
    return VerifyFileSigner(platform::SystemCodeSignatureTrust(), path, expectedCountry, expectedOrganisationNumber,
                            log);
}

bool VerifyFileSigner(platform::ICodeSignatureTrust& trust, const std::string& path, std::string_view expectedCountry,
                      std::string_view expectedOrganisationNumber, const TrustLogCallback& log) {
    const platform::CodeSignatureCheck check = trust.Verify(path);
    if (check.verification != platform::kTrustSuccess) {
        return Fail(log, "code signature verification failed: " + std::to_string(check.verification));
    }
    if (!check.signerFound) return Fail(log, "code signature has no signing certificate");
    if (!SignerMatches(check.jurisdictionCountry, check.serialNumber, check.organizationIdentifier, expectedCountry,
                       expectedOrganisationNumber))
        return Fail(log, "code signature signer does not match the expected signer");
    return true;
}

}  // namespace qvsky::service
