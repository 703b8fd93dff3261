// The ELF version-note reader on hand-made files: where the note may be, and every way a file from
// the network can lie about its sizes and offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file_version/elf_version_note_linux.h"

namespace qvsky::platform {
namespace {

// Writes the low `width` bytes of `value` little-endian at offset `at`, growing the vector when
// needed; e.g. Put(b, 54, 56, 2) stores 0x38 at 54 and 0x00 at 55.
void Put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
    if (bytes.size() < at + width) bytes.resize(at + width);
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Lays out one ELF note: name size (with the terminating zero), description size and type as
// 4-byte words, then the name and the description, each zero-padded to `padding`. For "QVSky" the
// name size is 6 and takes 8 bytes at padding 4, so with kVersion the note is 12 + 8 + 52 = 72
// bytes.
std::vector<uint8_t> Note(const std::string& name, uint32_t type, const std::vector<uint8_t>& description,
                          size_t padding = 4) {
    std::vector<uint8_t> note;
    Put(note, 0, name.size() + 1, 4);
    Put(note, 4, description.size(), 4);
    Put(note, 8, type, 4);
    note.insert(note.end(), name.begin(), name.end());
    note.push_back(0);
    while (note.size() % padding != 0) note.push_back(0);
    note.insert(note.end(), description.begin(), description.end());
    while (note.size() % padding != 0) note.push_back(0);
    return note;
}

// The table's brace initialisers fill these fields in order, so {4, ours, 4, 1} is a note segment
// that claims one byte more than its content holds.
struct Segment {
    uint32_t type = 4;  // PT_NOTE
    std::vector<uint8_t> content;
    uint64_t alignment = 4;
    int64_t sizeDelta = 0;  // lies about the size
    // When nonzero, written as the segment's file offset in place of where its content really
    // lands.
    uint64_t offsetOverride = 0;
};

// A 64-bit little-endian ELF file: header, program headers, then each segment's content.
std::vector<uint8_t> Elf(const std::vector<Segment>& segments, uint8_t elfClass = 2, uint16_t entrySize = 56) {
    std::vector<uint8_t> file(64);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', elfClass, 1, 1};
    std::memcpy(file.data(), ident, sizeof ident);
    Put(file, 32, 64, 8);               // e_phoff
    Put(file, 54, entrySize, 2);        // e_phentsize
    Put(file, 56, segments.size(), 2);  // e_phnum
    // Contents start right after the header table; with one segment of entry size 56 that is
    // offset 120.
    size_t at = 64 + segments.size() * entrySize;
    file.resize(at);
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const size_t header = 64 + i * entrySize;
        // Fields go at their 64-bit ELF positions: p_type at 0, p_offset at 8, p_filesz at 32,
        // p_align at 48.
        Put(file, header, s.type, 4);
        Put(file, header + 8, s.offsetOverride != 0 ? s.offsetOverride : at, 8);
        Put(file, header + 32, static_cast<uint64_t>(static_cast<int64_t>(s.content.size()) + s.sizeDelta), 8);
        Put(file, header + 48, s.alignment, 8);
        file.insert(file.end(), s.content.begin(), s.content.end());
        at += s.content.size();
    }
    return file;
}

std::optional<std::vector<uint8_t>> Find(const std::vector<uint8_t>& file) {
    const ReadFileAt readAt = [&file](uint64_t offset, std::span<uint8_t> out) {
        // Subtracting only after offset is checked keeps a huge offset, as in SegmentOffsetHuge,
        // from wrapping offset + size; a read past the end fails instead of returning fewer bytes.
        if (offset > file.size() || file.size() - offset < out.size()) return false;
        std::memcpy(out.data(), file.data() + offset, out.size());
        return true;
    };
    return FindElfVersionNote(readAt, file.size());
}

// Every note the table expects to find carries this description, and the found one must equal it
// byte for byte.
const std::vector<uint8_t> kVersion(52, 0xAB);

TEST(ElfVersionNoteTest, Table) {
    const auto ours = Note("QVSky", 1, kVersion);
    struct Case {
        std::string name;
        std::vector<uint8_t> file;
        bool found;
    };
    // A GNU note sits ahead of ours in the same segment, so the reader has to step over notes by
    // their padded sizes.
    std::vector<uint8_t> concatenated = Note("GNU", 3, std::vector<uint8_t>(20, 1));
    concatenated.insert(concatenated.end(), ours.begin(), ours.end());
    std::vector<uint8_t> truncatedHeader = Elf({{4, ours}});
    // Cut to 40 bytes, short of the 64-byte file header.
    truncatedHeader.resize(40);
    // Each case breaks one thing. Entry sizes above 56 are accepted and smaller ones refused, a
    // note in a type 1 segment is not looked at, and stated sizes or offsets that reach past the
    // file give nothing.
    const std::vector<Case> cases = {
        {"OnlyNote", Elf({{4, ours}}), true},
        {"AfterOtherNotesInOneSegment", Elf({{4, concatenated}}), true},
        {"InSecondSegment", Elf({{1, std::vector<uint8_t>(16)}, {4, Note("GNU", 1, kVersion)}, {4, ours}}), true},
        {"EightAlignedSegment", Elf({{4, Note("QVSky", 1, kVersion, 8), 8}}), true},
        {"LargerEntrySize", Elf({{4, ours}}, 2, 64), true},
        {"OtherName", Elf({{4, Note("QVSkz", 1, kVersion)}}), false},
        {"OtherType", Elf({{4, Note("QVSky", 2, kVersion)}}), false},
        {"LoadSegmentOnly", Elf({{1, ours}}), false},
        {"ThirtyTwoBit", Elf({{4, ours}}, 1), false},
        {"SmallEntrySize", Elf({{4, ours}}, 2, 32), false},
        {"TruncatedHeader", truncatedHeader, false},
        {"NotElf", std::vector<uint8_t>(200, 'x'), false},
        {"SegmentPastEnd", Elf({{4, ours, 4, 1}}), false},
        {"SegmentOffsetHuge", Elf({{4, ours, 4, 0, ~0ull - 8}}), false},
        {"SegmentAboveBound", Elf({{4, ours, 4, 5 * 1024 * 1024}}), false},
        {"DescriptionPastSegment", Elf({{4, std::vector<uint8_t>(ours.begin(), ours.end() - 8)}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only whether a note was found is compared, and, when one was, that its description is
        // kVersion.
        const auto note = Find(c.file);
        EXPECT_EQ(note.has_value(), c.found);
        if (note) {
            EXPECT_EQ(*note, kVersion);
        }
    }
}

TEST(ElfVersionNoteTest, ProgramHeaderCountPastTheFile) {
    std::vector<uint8_t> file = Elf({{1, Note("QVSky", 1, kVersion)}});
    // Sets e_phnum at offset 56 to 65534, so the table would need 64 + 65534 × 56 = 3,669,968
    // bytes, far past the file's end.
    Put(file, 56, 0xFFFE, 2);  // many more entries than the file holds
    EXPECT_EQ(Find(file), std::nullopt);
}

}  // namespace
}  // namespace qvsky::platform
