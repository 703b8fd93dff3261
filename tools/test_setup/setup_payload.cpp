/*
 * Writes and reads the payload and footer of the release file. Pack uses EncodePayload and
 * PayloadFooter to build the bytes it appends behind the program. At run time, FindPayload locates
 * the footer in the file's tail and gives the payload's range, and DecodePayload parses those
 * bytes into a Payload whose put contents are spans into them, so the buffer must outlive the
 * Payload. Decoding is strict: an unknown kind or flag, an unsafe path, a length past the end, or
 * bytes left after the last entry all fail.
 */
#include "tools/test_setup/setup_payload.h"

#include <array>

#include "contract/little_endian.h"
#include "contract/payload_reader.h"
#include "contract/payload_writer.h"

namespace qvsky::test_setup {
namespace {

using agent_contract::PayloadView;

// This is the only flag bit; DecodePayload refuses a value with any other bit set.
constexpr uint32_t kExecutableFlag = 1;

// The magic is kept inverted: the program's own bytes must never hold it, or a program without a
// payload would find a footer in itself.
constexpr size_t kMagicSize = 16;
// The parameter takes exactly 16 characters plus the literal's NUL, so a magic of any other length
// does not compile.
consteval std::array<uint8_t, kMagicSize> Inverted(const char (&text)[kMagicSize + 1]) {
    std::array<uint8_t, kMagicSize> inverted{};
    for (size_t i = 0; i < kMagicSize; ++i) inverted[i] = static_cast<uint8_t>(~static_cast<uint8_t>(text[i]));
    return inverted;
}
constexpr std::array<uint8_t, kMagicSize> kInvertedMagic = Inverted("QVSKYTESTSETUP01");

// Callers must pass at least kMagicSize bytes. Each byte is compared with the inverted constant
// flipped back at run time.
bool IsMagicAt(std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < kMagicSize; ++i) {
        if (bytes[i] != static_cast<uint8_t>(~kInvertedMagic[i])) return false;
    }
    return true;
}

// A u64 length, then that many bytes.
bool ReadSized(PayloadView range, size_t& cursor, PayloadView& out) {
    // The length <= SIZE_MAX check keeps the cast from wrapping a huge u64 into a small size where
    // size_t is 32 bits.
    uint64_t length = 0;
    return agent_contract::ReadPayloadU64(range, cursor, length) && length <= SIZE_MAX &&
           agent_contract::TakePayloadBytes(range, cursor, static_cast<size_t>(length), out);
}

void WriteSized(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    agent_contract::WritePayloadU64(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string AsText(PayloadView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

// The path is walked one "/"-separated element at a time: "a/b" yields "a", then "b", and is safe.
// "a/" ends with an empty element and "/etc" begins with one, so both are refused.
bool IsSafeRelativePath(std::string_view path) {
    if (path.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view element =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (element.empty() || element == "." || element == "..") return false;
        // The three-character view makes NUL part of the set; without the explicit length, the set
        // would stop before the NUL.
        if (element.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::vector<uint8_t> EncodePayload(const Payload& payload) {
    std::vector<uint8_t> out;
    WriteSized(out, AsBytes(payload.plan));
    agent_contract::WritePayloadU32(out, static_cast<uint32_t>(payload.entries.size()));
    for (const PayloadEntry& entry : payload.entries) {
        agent_contract::WritePayloadU32(out, static_cast<uint32_t>(entry.kind));
        WriteSized(out, AsBytes(entry.path));
        // A delete entry ends after its path; only a put carries flags and content.
        if (entry.kind != EntryKind::Put) continue;
        agent_contract::WritePayloadU32(out, entry.executable ? kExecutableFlag : 0);
        WriteSized(out, entry.content);
    }
    return out;
}

std::optional<Payload> DecodePayload(std::span<const uint8_t> bytes) {
    Payload payload;
    size_t cursor = 0;
    PayloadView plan;
    uint32_t count = 0;
    if (!ReadSized(bytes, cursor, plan) || !agent_contract::ReadPayloadU32(bytes, cursor, count)) return std::nullopt;
    payload.plan = AsText(plan);
    for (uint32_t i = 0; i < count; ++i) {
        PayloadEntry entry;
        uint32_t kind = 0;
        PayloadView path;
        if (!agent_contract::ReadPayloadU32(bytes, cursor, kind) || !ReadSized(bytes, cursor, path))
            return std::nullopt;
        entry.path = AsText(path);
        // The path is checked before the kind, so an unsafe path is refused on a delete as well.
        if (!IsSafeRelativePath(entry.path)) return std::nullopt;
        if (kind == static_cast<uint32_t>(EntryKind::Put)) {
            uint32_t flags = 0;
            if (!agent_contract::ReadPayloadU32(bytes, cursor, flags) || (flags & ~kExecutableFlag) != 0 ||
                !ReadSized(bytes, cursor, entry.content)) {
                return std::nullopt;
            }
            entry.executable = (flags & kExecutableFlag) != 0;
        } else if (kind == static_cast<uint32_t>(EntryKind::Delete)) {
            entry.kind = EntryKind::Delete;
        } else {
            return std::nullopt;
        }
        payload.entries.push_back(std::move(entry));
    }
    // The payload must end exactly at its last entry; a single extra byte fails.
    if (cursor != bytes.size()) return std::nullopt;
    return payload;
}

std::vector<uint8_t> PayloadFooter(uint64_t length) {
    std::vector<uint8_t> footer;
    // The magic is flipped back only here at run time, so the plain bytes exist in memory but
    // never in the program's own file.
    for (const uint8_t inverted : kInvertedMagic) footer.push_back(static_cast<uint8_t>(~inverted));
    agent_contract::WritePayloadU64(footer, length);
    return footer;
}

std::optional<PayloadRange> FindPayload(std::span<const uint8_t> tail, uint64_t fileSize) {
    // A tail longer than the whole file cannot be placed in it and is refused.
    if (tail.size() < kFooterSize || tail.size() > fileSize) return std::nullopt;
    const uint64_t tailOffset = fileSize - tail.size();
    // The scan starts at the last possible footer position and moves toward the start, so the
    // footer nearest the end wins; a 30-byte tail is tried at 6, 5, down to 0.
    for (size_t at = tail.size() - kFooterSize + 1; at-- > 0;) {
        const std::span<const uint8_t> footer = tail.subspan(at, kFooterSize);
        if (!IsMagicAt(footer)) continue;
        const uint64_t length = agent_contract::LoadLittleEndian(footer.subspan(kMagicSize));
        // end is the footer's offset in the file, which is where the payload must finish.
        const uint64_t end = tailOffset + at;
        // A length reaching back before the file's start is skipped and the search goes on; a
        // footer at 20 naming 21 bytes is passed over.
        if (length <= end) return PayloadRange{end - length, length};
    }
    return std::nullopt;
}

}  // namespace qvsky::test_setup
