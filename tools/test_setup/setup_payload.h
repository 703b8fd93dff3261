// The installation a test setup program carries: its plan text and its entries (files to put below
// the install directory, files to delete there), appended to the program file behind a footer.
//
// Release file: the program's own bytes, the payload, then the footer: the 16 magic bytes and the
// payload's length as a 64-bit little-endian number. A signature may follow the footer, so the
// footer is searched for backwards in the last MiB of the file.
//
// Payload: u64 plan length, plan bytes; u32 entry count; per entry u32 kind (1 put, 2 delete),
// u64 path length, path bytes, and for a put u32 flags (1: executable) and u64 content length,
// content bytes. Numbers are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvsky::test_setup {

inline constexpr size_t kFooterSize = 24;
inline constexpr size_t kFooterSearchSize = 1 << 20;

enum class EntryKind : uint32_t { Put = 1, Delete = 2 };

struct PayloadEntry {
    EntryKind kind = EntryKind::Put;
    std::string path;  // relative, "/"-separated
    bool executable = false;
    std::span<const uint8_t> content;  // into the decoded payload's bytes
};

struct Payload {
    std::string plan;
    std::vector<PayloadEntry> entries;
};

// A path below the install directory: relative, "/"-separated, no empty, "." or ".." element, no
// backslash, colon or NUL (nothing a payload could use to write outside the folder).
bool IsSafeRelativePath(std::string_view path);

// The payload's bytes for `payload` (entry contents as given).
std::vector<uint8_t> EncodePayload(const Payload& payload);

// The payload of `bytes`, whose entries' contents point into `bytes`; nothing when the bytes are
// not one whole payload or an entry's path is not safe.
std::optional<Payload> DecodePayload(std::span<const uint8_t> bytes);

// The footer for a payload of `length` bytes.
std::vector<uint8_t> PayloadFooter(uint64_t length);

// Where the payload lies in a file of `fileSize` bytes whose last bytes are `tail`: its offset and
// length; nothing when no footer in `tail` names a payload that fits before it.
struct PayloadRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::optional<PayloadRange> FindPayload(std::span<const uint8_t> tail, uint64_t fileSize);

}  // namespace qvsky::test_setup
