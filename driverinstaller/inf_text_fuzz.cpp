// Feeds arbitrary bytes to the Linux INF reader: no input may crash it, and what it reads keeps to
// its own rules (no section name longer than 255, no empty line kept).
#include <cstdint>
#include <string_view>

#include "platform/inf_file/inf_text_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::platform;
    InfText text;
    uint32_t errorLine = 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const uint32_t error = ParseInfText(bytes, text, errorLine);
    if (error != 0) return 0;
    for (const InfTextSection& section : text.sections) {
        if (section.name.size() > 255) __builtin_trap();
        for (const InfTextLine& line : section.lines) {
            if (line.key.empty() && line.fields.empty()) __builtin_trap();
        }
    }
    return 0;
}
