// The trust checks of program files that the update transaction makes everywhere, and the file digest.
#pragma once

#include <functional>
#include <string>

#include "platform/file_read/file_read.h"
#include "platform/program_file/program_file.h"

namespace qvsky::service {

// SHA-256 of the file as 64 lower-case hexadecimal digits, read in 64 KiB blocks with the file
// shared as `sharing` says (by default for reading, writing and deletion); empty on any failure.
std::string FileSha256Hex(const std::string& path,
                          platform::ReadSharing sharing = platform::ReadSharing::ReadWriteDelete);

// The held program file carries a valid code signature of the product's signer (the expected signer
// settings), checked through the open file.
bool VerifyProductSigner(const platform::ProgramFile& program);

struct ServiceProgramTrust {
    std::function<bool(const platform::ProgramFile&)> productSigner = VerifyProductSigner;
    // The digest that accepts an unsigned service program: a setting, empty by default, and an empty
    // one accepts nothing.
    std::string builtInSha256;
};

// The file is named as the platform's service program and carries the product signature or, failing
// that, has the built-in digest. It is opened once and both checks read that open file, so that they
// answer for the same bytes.
bool VerifyInstalledServiceProgram(const std::string& path, const ServiceProgramTrust& trust = {});

}  // namespace qvsky::service
