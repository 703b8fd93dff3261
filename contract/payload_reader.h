// Readers of agent-contract payloads. Every read goes through one checked cursor (an offset into
// the range): a read that needs more bytes than remain fails and leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qvsky::agent_contract {

using PayloadView = std::span<const uint8_t>;

// The one bounds check: hands out the next count bytes and advances the cursor, or fails unmoved.
bool TakePayloadBytes(PayloadView range, size_t& cursor, size_t count, PayloadView& taken);

bool ReadPayloadU32(PayloadView range, size_t& cursor, uint32_t& out);
bool ReadPayloadU64(PayloadView range, size_t& cursor, uint64_t& out);
// Signed 64-bit values travel as their two's-complement bits.
bool ReadPayloadI64(PayloadView range, size_t& cursor, int64_t& out);
// Moves past the byte even when it is not 0 or 1, and then fails.
bool ReadPayloadBool(PayloadView range, size_t& cursor, bool& out);
// A u32 length of at most 4096, then that many bytes; the length is checked before any copy.
bool ReadPayloadString(PayloadView range, size_t& cursor, std::string& out);
// A u32 length of at most 65536, then that many bytes, handed out without a copy.
bool ReadPayloadBlock(PayloadView range, size_t& cursor, PayloadView& out);

// The whole payload is one byte, 0 or 1.
bool DecodePayloadBool(PayloadView payload, bool& out);

}  // namespace qvsky::agent_contract
