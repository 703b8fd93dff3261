/*
 * Computes file digests and decides whether program files are trusted. FileSha256Hex streams a
 * file through SHA-256 in fixed blocks. VerifyInstalledServiceProgram first requires the service
 * program's file name. It then opens the file once and asks the injectable signer check, falling
 * back to comparing the built-in digest against the digest of that same open file.
 */
#include "service/update/program_trust.h"

#include <algorithm>
#include <vector>

#include "platform/file_read/file_read.h"
#include "platform/program_names/program_names.h"
#include "platform/sha256/sha256.h"
#include "service/trust/expected_signer_settings.h"
#include "service/trust/file_trust.h"

namespace qvsky::service {
namespace {

// 64 KiB per read: a 200000-byte file takes three full blocks and one of 3392 bytes.
constexpr size_t kBlock = 65536;

// Either separator ends the folder part, so both kinds of path work; a path with no separator is
// its own file name.
std::string_view FileNameOf(std::string_view path) {
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace

std::string FileSha256Hex(const std::string& path, platform::ReadSharing sharing) {
    platform::InputFile file;
    if (file.Open(path, sharing) != 0) return {};
    platform::Sha256 hash;
    std::vector<uint8_t> block(kBlock);
    // A read of zero bytes marks the end. A failed read or hash update returns empty rather than
    // the digest of a prefix.
    for (;;) {
        size_t read = 0;
        if (!file.Read(block.data(), block.size(), read)) return {};
        if (read == 0) break;
        if (!hash.Update(std::span<const uint8_t>(block.data(), read))) return {};
    }
    const auto digest = hash.Finish();
    return digest ? platform::ToLowerHex(*digest) : std::string{};
}

bool VerifyProductSigner(const platform::ProgramFile& program) {
    return VerifyFileSigner(platform::SystemCodeSignatureTrust(), program, kExpectedSigner.jurisdictionCountry,
                            kExpectedSigner.organizationNumber);
}

bool VerifyInstalledServiceProgram(const std::string& path, const ServiceProgramTrust& trust) {
    // The name is checked before the file is opened, so a wrongly named file is never read.
    if (!platform::SameFileName(FileNameOf(path), platform::kServiceProgramFileName)) return false;
    platform::ProgramFile program;
    if (program.Open(path) != 0) return false;
    // An unset signer check is skipped, leaving only the digest.
    if (trust.productSigner && trust.productSigner(program)) return true;
    // An empty digest accepts nothing.
    if (trust.builtInSha256.size() != 64) return false;
    const std::optional<platform::Sha256Digest> digest = program.Sha256();
    return digest && platform::ToLowerHex(*digest) == trust.builtInSha256;
}

}  // namespace qvsky::service
