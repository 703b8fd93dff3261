// Code-signature trust of a program file: whether the operating system trusts the file's embedded
// signature (with revocation checked for every certificate of the chain), and who signed it.
//
// Windows: WinVerifyTrust with the generic Authenticode verify action (for a held file, through its
// handle beside its path), then the signing certificate from the trust state
// (WTHelperProvDataFromStateData, WTHelperGetProvSignerFromChain, WTHelperGetProvCertFromChain) and
// its subject attributes (CertGetNameStringW); the trust state is closed on every path.
// Linux: a detached CMS signature over the file's bytes, appended to the file behind a fixed
// trailer, read through the held file (or a file opened for the check alone) and checked with
// OpenSSL against the trusted code-signing roots of the state directory, with the code-signing key
// usage required and every certificate below the root checked against the CRL it names. Both
// backends give the same HRESULTs for the same failures.
#pragma once

#include <cstdint>
#include <string>

#include "platform/program_file/program_file.h"

namespace qvsky::platform {

// Verification results (HRESULTs as signed 32-bit values).
inline constexpr int32_t kTrustSuccess = 0;
inline constexpr int32_t kTrustNoSignature = static_cast<int32_t>(0x800B0100);       // TRUST_E_NOSIGNATURE
inline constexpr int32_t kTrustBadDigest = static_cast<int32_t>(0x80096010);         // TRUST_E_BAD_DIGEST
inline constexpr int32_t kCertExpired = static_cast<int32_t>(0x800B0101);            // CERT_E_EXPIRED
inline constexpr int32_t kCertUntrustedRoot = static_cast<int32_t>(0x800B0109);      // CERT_E_UNTRUSTEDROOT
inline constexpr int32_t kCertChaining = static_cast<int32_t>(0x800B010A);           // CERT_E_CHAINING
inline constexpr int32_t kCertRevoked = static_cast<int32_t>(0x800B010C);            // CERT_E_REVOKED
inline constexpr int32_t kCertRevocationFailure = static_cast<int32_t>(0x800B010E);  // CERT_E_REVOCATION_FAILURE
inline constexpr int32_t kCertWrongUsage = static_cast<int32_t>(0x800B0110);         // CERT_E_WRONG_USAGE

// The subject attributes of a signing certificate that name its company registration.
inline constexpr char kOidJurisdictionCountry[] = "1.3.6.1.4.1.311.60.2.1.3";
inline constexpr char kOidSerialNumber[] = "2.5.4.5";
inline constexpr char kOidOrganizationIdentifier[] = "2.5.4.97";

struct CodeSignatureCheck {
    // 0 when the signature and its chain are trusted; otherwise the HRESULT, or a plain Windows
    // error number when the file could not be read at all.
    int32_t verification = kTrustNoSignature;
    // After a trusted verification: whether the signing certificate could be reached (provider
    // data, first signer and its first certificate). The attributes below are read only then.
    bool signerFound = false;
    // UTF-8; empty when the subject lacks the attribute.
    std::string jurisdictionCountry;
    std::string serialNumber;
    std::string organizationIdentifier;
};

// The seam for callers and their tests; the fake answers what Wine cannot show.
class ICodeSignatureTrust {
public:
    virtual ~ICodeSignatureTrust() = default;
    // Never throws; every failure is in the result.
    virtual CodeSignatureCheck Verify(const std::string& path) = 0;
    // The same check of a held program file, made through the open file: what it answers for is
    // what a start from that file runs. The caller makes sure the file is open.
    virtual CodeSignatureCheck VerifyOpenFile(const ProgramFile& file) = 0;
};

// The machine's trust: the backend described above. One shared object without state.
ICodeSignatureTrust& SystemCodeSignatureTrust();

}  // namespace qvsky::platform
