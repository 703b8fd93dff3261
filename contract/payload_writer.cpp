/*
 * Appends agent-contract fields to a caller-owned byte vector: integers in little-endian order,
 * bools as one byte, and texts or blocks as a u32 length followed by their bytes. Only the sized
 * appends can refuse. They check every bound before appending anything, so a refused call adds
 * nothing. Their limit bounds the whole sequence, not just the new field.
 */
#include "contract/payload_writer.h"

#include <limits>

#include "contract/little_endian.h"
#include "contract/payload_limits.h"

namespace qvsky::agent_contract {
namespace {

void AppendLittleEndian(PayloadBytes& sequence, uint64_t value, size_t width) {
    // The vector grows first and the value is then stored into its last width bytes, so it follows
    // whatever the sequence already held.
    sequence.resize(sequence.size() + width);
    StoreLittleEndian(std::span(sequence).last(width), value);
}

bool AppendSized(PayloadBytes& sequence, std::span<const uint8_t> bytes, size_t limit) {
    // A size that cannot be expressed in the u32 prefix is refused.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
    // The first check ensures size + 4 stays within limit, so the second can add 4 without
    // overflow. For example, size 10 with 6 bytes and limit 20 gives 10 + 4 + 6 = 20 and passes.
    if (!FitsPayloadLimit(sequence.size(), 4, limit) || !FitsPayloadLimit(sequence.size() + 4, bytes.size(), limit)) {
        return false;
    }
    AppendLittleEndian(sequence, bytes.size(), 4);
    sequence.insert(sequence.end(), bytes.begin(), bytes.end());
    return true;
}

std::span<const uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool WritePayloadU32(PayloadBytes& sequence, uint32_t value) {
    AppendLittleEndian(sequence, value, 4);
    return true;
}

bool WritePayloadU64(PayloadBytes& sequence, uint64_t value) {
    AppendLittleEndian(sequence, value, 8);
    return true;
}

bool WritePayloadI64(PayloadBytes& sequence, int64_t value) {
    return WritePayloadU64(sequence, static_cast<uint64_t>(value));
}

bool WritePayloadBool(PayloadBytes& sequence, bool value) {
    sequence.push_back(value ? 1 : 0);
    return true;
}

bool WritePayloadString(PayloadBytes& sequence, std::string_view text) {
    return WritePayloadStringLimited(sequence, text, kMaxPayloadSize);
}

bool WritePayloadStringLimited(PayloadBytes& sequence, std::string_view text, size_t limit) {
    // The text bound applies whatever limit is passed, so a limit of 100000 still refuses 4097
    // bytes.
    if (text.size() > kMaxTextSize) return false;
    return AppendSized(sequence, AsBytes(text), limit);
}

bool WritePayloadBlock(PayloadBytes& sequence, std::span<const uint8_t> record, size_t limit) {
    return AppendSized(sequence, record, limit);
}

}  // namespace qvsky::agent_contract
