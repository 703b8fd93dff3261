// Bytes and hex text for test fixtures written as the published vectors print them. Hosted code only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/testing/wire_bytes.h"

namespace qvwarden_test {

// Hex text to bytes, spaces allowed: the one parser the payload tests use too.
using qvsky::agent_contract::testing_support::Hex;

inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string ToHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace qvwarden_test
