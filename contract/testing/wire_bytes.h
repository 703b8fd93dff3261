// Test helpers that spell out payload bytes by hand: hex for numbers and lengths, raw text for
// text bodies, so expected bytes never come from the encoder under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvsky::agent_contract::testing_support {

using Bytes = std::vector<uint8_t>;

// "01 0203" -> {1, 2, 3}; blanks are ignored.
inline Bytes Hex(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    Bytes bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex digits");
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return bytes;
}

// The raw bytes of a text body (its length is spelt separately).
inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A u32 little-endian length prefix followed by the text, for texts too long to spell.
inline Bytes LongText(size_t size, char fill) {
    Bytes bytes{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                static_cast<uint8_t>(size >> 24)};
    bytes.insert(bytes.end(), size, static_cast<uint8_t>(fill));
    return bytes;
}

}  // namespace qvsky::agent_contract::testing_support
