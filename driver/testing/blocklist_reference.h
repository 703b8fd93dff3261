// The blocklist's hashes and filter probes in their plainest form, one bit and one position at a time:
// the reference the tests hold the table-driven hashes against and the baseline of the benchmark.
// Test and benchmark code only (hosted C++).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/include/qvwarden_device.h"

namespace blocklist_reference {

inline uint8_t Fold(uint8_t c, bool fold) { return fold && c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

inline uint64_t H1(const uint8_t* key, size_t length, bool fold) {
    uint64_t value = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < length; ++i) {
        value ^= Fold(key[i], fold);
        value *= 0x100000001B3ull;
    }
    return value;
}

inline uint64_t H2(const uint8_t* key, size_t length, bool fold) {
    uint64_t value = ~0ull;
    for (size_t i = 0; i < length; ++i) {
        value ^= static_cast<uint64_t>(Fold(key[i], fold)) << 56;
        for (int bit = 0; bit < 8; ++bit) {
            if (value >> 63) value ^= 0xE4B62BCAEBC387A1ull;
            value <<= 1;
        }
    }
    return ~value;
}

// Position i of hash h in a filter of sizeBytes bytes, computed from scratch each time.
inline uint32_t Position(uint64_t h, uint32_t i, uint32_t sizeBytes) {
    uint64_t step = h >> 32;
    if (step == 0) step = h * 0x9E3779B97F4A7C15ull;
    const uint64_t x = h + i * step;
    const uint32_t y = static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
    return static_cast<uint32_t>((static_cast<uint64_t>(y) * (sizeBytes * 8ull)) >> 32);
}

// Whether all k positions of h are set in `bits` (sizeBytes long), computing and testing each
// position in turn and stopping at the first clear bit.
inline bool Contains(const uint8_t* bits, uint32_t sizeBytes, uint32_t k, uint64_t h) {
    if (bits == nullptr || sizeBytes == 0 || k == 0) return false;
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t position = Position(h, i, sizeBytes);
        if (!((bits[position >> 3] >> (position & 7)) & 1)) return false;
    }
    return true;
}

inline void Insert(uint8_t* bits, uint32_t sizeBytes, uint32_t k, uint64_t h) {
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t position = Position(h, i, sizeBytes);
        bits[position >> 3] = static_cast<uint8_t>(bits[position >> 3] | (1u << (position & 7)));
    }
}

}  // namespace blocklist_reference
