// The two checks the service makes before it runs, stages or restores a program file: the file's
// SHA-256 against an expected digest, and its code signature against the expected signer. Both
// answer false for every failure, never throw, and tell the reason only to the optional log
// callback, in one line starting with "FileTrust: ".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/code_signature/code_signature.h"
#include "platform/program_file/program_file.h"

namespace qvsky::service {

using TrustLogCallback = std::function<void(const std::string& message)>;

inline constexpr char kFileTrustLogPrefix[] = "FileTrust: ";

// `expected` must be 64 lower-case hexadecimal digits. The file is read in 64 KiB slices.
bool VerifyFileSha256(const std::string& path, std::string_view expected, const TrustLogCallback& log = {});

// The same check of a held program file, read through the open file (one that is not open could
// not be opened).
bool VerifyFileSha256(const platform::ProgramFile& file, std::string_view expected, const TrustLogCallback& log = {});

// The file's signature is trusted (revocation checked over the whole chain) and its signing
// certificate names the expected jurisdiction country and organisation number.
bool VerifyFileSigner(const std::string& path, std::string_view expectedCountry,
                      std::string_view expectedOrganisationNumber, const TrustLogCallback& log = {});

// The same check through a given trust, for tests.
bool VerifyFileSigner(platform::ICodeSignatureTrust& trust, const std::string& path, std::string_view expectedCountry,
                      std::string_view expectedOrganisationNumber, const TrustLogCallback& log = {});

// The same check of a held program file, made through the open file, so that a start from it runs
// what was checked (one that is not open could not be opened).
bool VerifyFileSigner(platform::ICodeSignatureTrust& trust, const platform::ProgramFile& file,
                      std::string_view expectedCountry, std::string_view expectedOrganisationNumber,
                      const TrustLogCallback& log = {});

}  // namespace qvsky::service
