/*
 * Finds the version note of a 64-bit little-endian ELF file using only the caller's readAt, and
 * never asks it for bytes past fileSize. ReadElfHeader checks the identification bytes and takes
 * the program header table's position, entry size and count. FindElfVersionNote reads each program
 * header and loads every PT_NOTE segment whole, up to kMaxVersionInfoSize. FindNoteIn then walks
 * that segment's notes. The first matching note wins, and a malformed segment only ends the search
 * within that segment.
 */
#include "platform/file_version/elf_version_note_linux.h"

#include <array>
#include <cstring>
#include <string_view>

#include "contract/payload_reader.h"
#include "platform/file_version/file_version.h"

namespace qvsky::platform {
namespace {

using agent_contract::PayloadView;
using agent_contract::ReadPayloadU32;
using agent_contract::ReadPayloadU64;
using agent_contract::TakePayloadBytes;

constexpr size_t kElfHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr uint32_t kNoteSegment = 4;         // PT_NOTE
constexpr uint16_t kExtendedCount = 0xFFFF;  // PN_XNUM: the count lives elsewhere; not read

// The lowest byte comes first, so the bytes 0x38 0x00 give 56.
bool ReadU16(PayloadView range, size_t& cursor, uint16_t& out) {
    PayloadView bytes;
    if (!TakePayloadBytes(range, cursor, 2, bytes)) return false;
    out = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

struct ProgramTable {
    uint64_t offset = 0;
    uint16_t entrySize = 0;
    uint16_t count = 0;
};

std::optional<ProgramTable> ReadElfHeader(const ReadFileAt& readAt, uint64_t fileSize) {
    std::array<uint8_t, kElfHeaderSize> header{};
    // A file shorter than the 64-byte header is rejected before anything is read.
    if (fileSize < header.size() || !readAt(0, header)) return std::nullopt;
    static constexpr uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
    if (std::memcmp(header.data(), kIdent, sizeof kIdent) != 0) return std::nullopt;
    size_t cursor = 32;  // e_phoff, past e_ident, e_type, e_machine, e_version and e_entry
    ProgramTable table;
    uint64_t sectionOffset = 0;
    uint32_t flags = 0;
    uint16_t headerSize = 0;
    // The section offset, flags and header size are read only to move the cursor on to e_phentsize
    // and e_phnum.
    if (!ReadPayloadU64(header, cursor, table.offset) || !ReadPayloadU64(header, cursor, sectionOffset) ||
        !ReadPayloadU32(header, cursor, flags) || !ReadU16(header, cursor, headerSize) ||
        !ReadU16(header, cursor, table.entrySize) || !ReadU16(header, cursor, table.count))
        return std::nullopt;
    // Each entry is read as 56 bytes, so a smaller entry size is refused. A larger one is allowed
    // and becomes the stride between entries.
    if (table.entrySize < kProgramHeaderSize || table.count == kExtendedCount) return std::nullopt;
    return table;
}

// The notes of one segment, each {namesz, descsz, type, name, desc}; the description and the next
// note start at the segment's alignment (4, or 8 for segments aligned so) from the segment's start.
std::optional<std::vector<uint8_t>> FindNoteIn(PayloadView segment, uint64_t alignment) {
    // Any alignment other than 8, including 0, 1 or 16, uses 4.
    const size_t step = alignment == 8 ? 8 : 4;
    // Positions within the segment; past its end when the segment is too short (checked by the cursor).
    const auto alignUp = [step](size_t position) { return position + (step - position % step) % step; };
    size_t cursor = 0;
    while (cursor < segment.size()) {
        uint32_t nameSize = 0, descriptionSize = 0, type = 0;
        PayloadView name, description, skipped;
        if (!ReadPayloadU32(segment, cursor, nameSize) || !ReadPayloadU32(segment, cursor, descriptionSize) ||
            !ReadPayloadU32(segment, cursor, type))
            return std::nullopt;
        if (!TakePayloadBytes(segment, cursor, nameSize, name)) return std::nullopt;
        // Padding after the name, for example from 18 to 20 for a 6-byte name after the 12-byte
        // header. Padding that runs past the segment fails the segment.
        if (!TakePayloadBytes(segment, cursor, alignUp(cursor) - cursor, skipped)) return std::nullopt;
        if (!TakePayloadBytes(segment, cursor, descriptionSize, description)) return std::nullopt;
        // The last note's description may end the segment unpadded.
        if (!TakePayloadBytes(segment, cursor, alignUp(cursor) - cursor, skipped)) cursor = segment.size();
        // sizeof counts the terminating zero, so the name must be 6 bytes including it.
        if (type == kVersionNoteType && name.size() == sizeof kVersionNoteName &&
            std::memcmp(name.data(), kVersionNoteName, sizeof kVersionNoteName) == 0)
            return std::vector<uint8_t>(description.begin(), description.end());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> FindElfVersionNote(const ReadFileAt& readAt, uint64_t fileSize) {
    const auto table = ReadElfHeader(readAt, fileSize);
    if (!table) return std::nullopt;
    for (uint16_t index = 0; index < table->count; ++index) {
        // The index is 16-bit, so index times entrySize stays below 2^32, and only adding offset
        // can wrap. That wrap is caught by the at < offset test.
        const uint64_t at = table->offset + static_cast<uint64_t>(index) * table->entrySize;
        std::array<uint8_t, kProgramHeaderSize> entry{};
        if (at < table->offset || at > fileSize || fileSize - at < entry.size() || !readAt(at, entry))
            return std::nullopt;
        size_t cursor = 0;
        uint32_t type = 0, flags = 0;
        uint64_t offset = 0, virtualAddress = 0, physicalAddress = 0, size = 0, memorySize = 0, alignment = 0;
        if (!ReadPayloadU32(entry, cursor, type) || !ReadPayloadU32(entry, cursor, flags) ||
            !ReadPayloadU64(entry, cursor, offset) || !ReadPayloadU64(entry, cursor, virtualAddress) ||
            !ReadPayloadU64(entry, cursor, physicalAddress) || !ReadPayloadU64(entry, cursor, size) ||
            !ReadPayloadU64(entry, cursor, memorySize) || !ReadPayloadU64(entry, cursor, alignment))
            return std::nullopt;
        if (type != kNoteSegment) continue;
        // A note segment over kMaxVersionInfoSize ends the whole search, not just this segment.
        // Testing offset against fileSize first keeps the subtraction from wrapping.
        if (size > kMaxVersionInfoSize || offset > fileSize || fileSize - offset < size) return std::nullopt;
        std::vector<uint8_t> segment(static_cast<size_t>(size));
        if (!readAt(offset, segment)) return std::nullopt;
        auto note = FindNoteIn(segment, alignment);
        // A segment without the note, or with a malformed note, lets the search go on to the next
        // program header.
        if (note) return note;
    }
    return std::nullopt;
}

}  // namespace qvsky::platform
