// Appenders for agent-contract payloads. Each appends to a sequence the caller owns and answers
// false when a bound would be passed; the sequence may then hold a partial write, which the caller
// cuts back or discards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qvsky::agent_contract {

using PayloadBytes = std::vector<uint8_t>;

bool WritePayloadU32(PayloadBytes& sequence, uint32_t value);
bool WritePayloadU64(PayloadBytes& sequence, uint64_t value);
// Signed 64-bit values travel as their two's-complement bits.
bool WritePayloadI64(PayloadBytes& sequence, int64_t value);
bool WritePayloadBool(PayloadBytes& sequence, bool value);

// A u32 length and the bytes; false for a text above 4096 bytes or a sequence that would pass 65536.
bool WritePayloadString(PayloadBytes& sequence, std::string_view text);
// As WritePayloadString, with the sequence bounded by limit instead of 65536.
bool WritePayloadStringLimited(PayloadBytes& sequence, std::string_view text, size_t limit);
// A u32 length and one encoded record; no text bound applies, only limit.
bool WritePayloadBlock(PayloadBytes& sequence, std::span<const uint8_t> record, size_t limit);

// True when a sequence holding size bytes can take needed more without passing limit.
constexpr bool FitsPayloadLimit(size_t size, size_t needed, size_t limit) {
    return size <= limit && needed <= limit - size;
}

}  // namespace qvsky::agent_contract
