// The ELF side of the Linux stand-in for version resources: the version note of a 64-bit
// little-endian program file. The file may come from the network, so every field it holds is read
// through the checked payload cursor and bounded before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qvsky::platform {

inline constexpr char kVersionNoteName[] = "QVSky";
inline constexpr uint32_t kVersionNoteType = 1;

// Fills `out` with the file's bytes at `offset`; false when the file holds fewer.
using ReadFileAt = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

// The description of the first version note in the note segments of the file, which is `fileSize`
// bytes long; nothing when the file is no such ELF file, has no version note, or a note segment or
// the note itself is malformed or larger than the largest version information read.
std::optional<std::vector<uint8_t>> FindElfVersionNote(const ReadFileAt& readAt, uint64_t fileSize);

}  // namespace qvsky::platform
