// The one byte order every number of the agent contract travels in: least significant byte first.
// The payload cursor, the appenders and the frame header all load and store through these two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qvsky::agent_contract {

// The value of `bytes` (at most 8 of them).
constexpr uint64_t LoadLittleEndian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// The low out.size() bytes (at most 8) of `value` into `out`.
constexpr void StoreLittleEndian(std::span<uint8_t> out, uint64_t value) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace qvsky::agent_contract
