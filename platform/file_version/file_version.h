// The version a program file carries in its version resource: the fixed file information
// (VS_FIXEDFILEINFO, 52 bytes, signature 0xFEEF04BD) of the resource's root block. Windows:
// GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW("\"). Linux: the same 52 bytes as the
// description of an ELF note of the program file (name "QVSky", type 1), which the build stamps
// into every program it versions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qvsky::platform {

// Major first: the high and low word of the most significant part, then of the least.
using FileVersionParts = std::array<uint16_t, 4>;

// Version information larger than this is not read.
inline constexpr uint64_t kMaxVersionInfoSize = 4 * 1024 * 1024;

// The file version of the fixed file information; nothing when it is shorter than 52 bytes or does
// not carry the signature. The product version fields are not read.
std::optional<FileVersionParts> ParseFixedFileInfo(std::span<const uint8_t> fixedInfo);

// The file version of the program file at `path`; nothing when the file has no version information,
// when that is empty or larger than kMaxVersionInfoSize, or when it is malformed.
std::optional<FileVersionParts> ReadFileVersion(const std::string& path);

}  // namespace qvsky::platform
