/*
 * Registry helpers shared by both backends: flushing a key opened in the 64-bit view, and
 * converting REG_SZ data between UTF-8 and UTF-16 little-endian bytes.
 */
#include "platform/registry/registry.h"

#include "platform/text/text.h"

namespace qvsky::platform {

bool FlushRegistryKey(IRegistry& registry, std::string_view path) {
    const RegistryKeyResult opened = registry.OpenKey(path, kKeyQueryValue | kKeyWow64View64);
    return opened.error == 0 && opened.key->Flush() == 0;
}

std::vector<uint8_t> RegistryStringData(std::string_view utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    std::vector<uint8_t> data;
    // Two bytes per code unit plus two for the terminating NUL: "ab" gives 6 bytes, 61 00 62 00 00
    // 00.
    data.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        data.push_back(static_cast<uint8_t>(unit & 0xFF));
        data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::optional<std::string> RegistryStringText(const std::vector<uint8_t>& data) {
    // An odd count of bytes cannot be whole UTF-16 units, and the loop reads data[i + 1], so such
    // data is refused.
    if (data.size() % 2 != 0) return std::nullopt;
    std::u16string text;
    for (size_t i = 0; i < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        // Text stops at the first NUL, so data with or without its terminator, or with bytes after
        // it, reads the same.
        if (unit == u'\0') break;
        text.push_back(unit);
    }
    return Utf16ToUtf8(text);
}

}  // namespace qvsky::platform
