/*
 * Implements the checked cursor readers. Every fixed-width and length-prefixed read reaches the
 * range only through TakePayloadBytes, which advances the caller's cursor only after its bounds
 * check passes. Integers are taken as 4 or 8 little-endian bytes and reinterpreted. Sized reads
 * take a u32 length, compare it with a bound, then take that many bytes. Readers compose by
 * sharing one cursor, so a decoder calls them in wire order and can then check that the cursor
 * reached the end.
 */
#include "contract/payload_reader.h"

#include "contract/little_endian.h"
#include "contract/payload_limits.h"

namespace qvsky::agent_contract {
namespace {

// Callers here pass a width of 4 or 8, and the cursor moves only when all width bytes are present.
bool ReadLittleEndian(PayloadView range, size_t& cursor, int width, uint64_t& out) {
    PayloadView bytes;
    if (!TakePayloadBytes(range, cursor, static_cast<size_t>(width), bytes)) return false;
    out = LoadLittleEndian(bytes);
    return true;
}

// A u32 length no larger than bound, then that many bytes.
bool ReadSized(PayloadView range, size_t& cursor, size_t bound, PayloadView& out) {
    // The length read has already advanced the cursor by 4, so start is kept. Both failures below
    // rewind to it, and a refused field leaves the cursor as it was.
    size_t start = cursor;
    uint32_t length = 0;
    if (!ReadPayloadU32(range, cursor, length)) return false;
    if (length > bound || !TakePayloadBytes(range, cursor, length, out)) {
        cursor = start;
        return false;
    }
    return true;
}

}  // namespace

bool TakePayloadBytes(PayloadView range, size_t& cursor, size_t count, PayloadView& taken) {
    // Testing cursor against size first keeps size - cursor from wrapping. Comparing count with
    // the remainder rather than computing cursor + count avoids overflow, so even a count of
    // SIZE_MAX fails.
    if (cursor > range.size() || count > range.size() - cursor) return false;
    taken = range.subspan(cursor, count);
    cursor += count;
    return true;
}

bool ReadPayloadU32(PayloadView range, size_t& cursor, uint32_t& out) {
    uint64_t value = 0;
    if (!ReadLittleEndian(range, cursor, 4, value)) return false;
    // The value came from four bytes, so the narrowing keeps every bit.
    out = static_cast<uint32_t>(value);
    return true;
}

bool ReadPayloadU64(PayloadView range, size_t& cursor, uint64_t& out) {
    return ReadLittleEndian(range, cursor, 8, out);
}

bool ReadPayloadI64(PayloadView range, size_t& cursor, int64_t& out) {
    uint64_t bits = 0;
    if (!ReadPayloadU64(range, cursor, bits)) return false;
    out = static_cast<int64_t>(bits);
    return true;
}

bool ReadPayloadBool(PayloadView range, size_t& cursor, bool& out) {
    PayloadView byte;
    if (!TakePayloadBytes(range, cursor, 1, byte)) return false;
    // The cursor has already moved past the byte here, so a refused bool still consumes it.
    if (byte[0] > 1) return false;
    out = byte[0] == 1;
    return true;
}

bool ReadPayloadString(PayloadView range, size_t& cursor, std::string& out) {
    PayloadView bytes;
    if (!ReadSized(range, cursor, kMaxTextSize, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

bool ReadPayloadBlock(PayloadView range, size_t& cursor, PayloadView& out) {
    return ReadSized(range, cursor, kMaxPayloadSize, out);
}

bool DecodePayloadBool(PayloadView payload, bool& out) {
    size_t cursor = 0;
    bool value = false;
    // The size is checked first, so a longer payload is refused even when its first byte is valid.
    if (payload.size() != 1 || !ReadPayloadBool(payload, cursor, value)) return false;
    out = value;
    return true;
}

}  // namespace qvsky::agent_contract
