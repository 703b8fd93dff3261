// Linux backend only: the signature trailer that carries a detached CMS signature at the end of a
// program file, and where the trusted code-signing roots and the CRL cache live.
//
// A signed file is: the content, the DER signature over the content, the signature's length as a
// 32-bit little-endian number, and the eight bytes "QVSKYSIG". The signature thus travels with the
// file through download, copy, snapshot and restore, as an embedded signature does on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvsky::platform {

inline constexpr char kSignatureTrailerMagic[] = "QVSKYSIG";
inline constexpr size_t kSignatureTrailerSize = 4 + 8;
// No honest signature (a few certificates and one signer) comes near this.
inline constexpr size_t kMaxSignatureSize = 256 * 1024;

struct SignedFileParts {
    std::span<const uint8_t> content;
    std::span<const uint8_t> signature;
};

// Splits a signed file's bytes; nothing when they end in no well-formed trailer. A program file is
// hostile input: every length is checked against what is there.
std::optional<SignedFileParts> SplitSignedFile(std::span<const uint8_t> file);

// The bytes to append to a file's content to carry `signature`; empty when it is too large.
std::string SignatureTrailerFor(std::string_view signature);

// The trusted code-signing roots: a PEM file of self-signed certificates, standing for the machine's
// root store (missing: nothing is trusted). Like every machine-wide store it must be root's and
// writable by no one else, or it is not read.
std::string CodeSigningRootsPath();

// The file in the CRL cache that holds the CRL fetched from `url`, kept until its next update.
std::string CodeSigningCrlCachePath(std::string_view url);

}  // namespace qvsky::platform
