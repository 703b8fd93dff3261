/*
 * Implements the two file checks: a SHA-256 comparison and a signer check, each for a path or for
 * an already held ProgramFile. Every refusal goes through Fail, which writes one prefixed line to
 * the optional callback and returns false, so the first step that fails decides the message. A
 * path's digest is computed here by streaming the file through HashOf, while a held file supplies
 * its own Sha256. Signer checks hand the trust's CodeSignatureCheck to SignerVerdict.
 */
#include "service/trust/file_trust.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file_read/file_read.h"
#include "platform/sha256/sha256.h"
#include "service/trust/signer_match.h"

namespace qvsky::service {
namespace {

constexpr size_t kReadSize = 64 * 1024;

bool Fail(const TrustLogCallback& log, std::string_view message) {
    // A null callback drops the message, and the result is still false.
    if (log) log(kFileTrustLogPrefix + std::string(message));
    return false;
}

// Upper-case digits are refused because DigestMatches compares the text as a plain string against
// ToLowerHex output.
bool IsLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The comparison of a digest that was read (nothing: it could not be) with the expected one.
bool DigestMatches(const std::optional<platform::Sha256Digest>& digest, std::string_view expected,
                   const TrustLogCallback& log) {
    if (!digest) return Fail(log, "could not calculate file SHA-256");
    if (platform::ToLowerHex(*digest) != expected) return Fail(log, "file SHA-256 did not match");
    return true;
}

// The expected signer's verdict on a signature check.
bool SignerVerdict(const platform::CodeSignatureCheck& check, std::string_view expectedCountry,
                   std::string_view expectedOrganisationNumber, const TrustLogCallback& log) {
    // The steps run in this order, so certificate presence and attributes are examined only for a
    // signature the trust accepted. The failing code is logged in decimal.
    if (check.verification != platform::kTrustSuccess) {
        return Fail(log, "code signature verification failed: " + std::to_string(check.verification));
    }
    if (!check.signerFound) return Fail(log, "code signature has no signing certificate");
    if (!SignerMatches(check.jurisdictionCountry, check.serialNumber, check.organizationIdentifier, expectedCountry,
                       expectedOrganisationNumber))
        return Fail(log, "code signature signer does not match the expected signer");
    return true;
}

std::optional<platform::Sha256Digest> HashOf(platform::InputFile& file) {
    platform::Sha256 hash;
    std::vector<uint8_t> buffer(kReadSize);
    // Reads until a zero-byte read: a 150 KiB file takes slices of 64, 64 and 22 KiB, then the
    // empty read. Any read or hash failure yields nothing, which DigestMatches reports as a
    // calculation failure.
    for (;;) {
        size_t read = 0;
        if (!file.Read(buffer.data(), buffer.size(), read)) return std::nullopt;
        if (read == 0) break;
        if (!hash.Update(std::span<const uint8_t>(buffer.data(), read))) return std::nullopt;
    }
    return hash.Finish();
}

}  // namespace

bool VerifyFileSha256(const std::string& path, std::string_view expected, const TrustLogCallback& log) {
    // The expected digest is validated before the file is opened, so a malformed one is reported
    // as such whatever the file holds.
    if (!IsLowerHexDigest(expected)) return Fail(log, "invalid expected SHA-256");
    platform::InputFile file;
    if (file.Open(path) != 0) return Fail(log, "could not open file for SHA-256 verification");
    return DigestMatches(HashOf(file), expected, log);
}

bool VerifyFileSha256(const platform::ProgramFile& file, std::string_view expected, const TrustLogCallback& log) {
    if (!IsLowerHexDigest(expected)) return Fail(log, "invalid expected SHA-256");
    if (!file.IsOpen()) return Fail(log, "could not open file for SHA-256 verification");
    return DigestMatches(file.Sha256(), expected, log);
}

bool VerifyFileSigner(const std::string& path, std::string_view expectedCountry,
                      std::string_view expectedOrganisationNumber, const TrustLogCallback& log) {
    return VerifyFileSigner(platform::SystemCodeSignatureTrust(), path, expectedCountry, expectedOrganisationNumber,
                            log);
}

bool VerifyFileSigner(platform::ICodeSignatureTrust& trust, const std::string& path, std::string_view expectedCountry,
                      std::string_view expectedOrganisationNumber, const TrustLogCallback& log) {
    return SignerVerdict(trust.Verify(path), expectedCountry, expectedOrganisationNumber, log);
}

bool VerifyFileSigner(platform::ICodeSignatureTrust& trust, const platform::ProgramFile& file,
                      std::string_view expectedCountry, std::string_view expectedOrganisationNumber,
                      const TrustLogCallback& log) {
    if (!file.IsOpen()) return Fail(log, "could not open file for code signature verification");
    return SignerVerdict(trust.VerifyOpenFile(file), expectedCountry, expectedOrganisationNumber, log);
}

}  // namespace qvsky::service
