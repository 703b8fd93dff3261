// The one-shot forms and hex text, shared by both backends.
#include "platform/sha256/sha256.h"

namespace qvsky::platform {

// Views the characters as bytes without copying them, so a text and its bytes hash alike.
bool Sha256::Update(std::string_view bytes) {
    return Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// An empty span hashes as the empty message; a failed update gives no digest at all.
std::optional<Sha256Digest> Sha256Of(std::span<const uint8_t> bytes) {
    Sha256 hash;
    if (!hash.Update(bytes)) return std::nullopt;
    return hash.Finish();
}

std::optional<Sha256Digest> Sha256Of(std::string_view bytes) {
    return Sha256Of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string ToLowerHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        // High nibble first, with its leading zero kept: 0x0A gives "0a" and 0xF0 gives "f0".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace qvsky::platform
