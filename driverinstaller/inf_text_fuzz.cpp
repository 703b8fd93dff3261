// Feeds arbitrary bytes to the Linux INF reader: no input may crash it, and what it reads keeps to
// its own rules (section names of at most 255 bytes without "]", nothing that runs past its line).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/inf_file/inf_text_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::platform;
    InfText text;
    uint32_t errorLine = 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const uint32_t error = ParseInfText(bytes, "fuzz.inf", text, errorLine);
    if (error != 0) return 0;
    for (const InfTextSection& section : text.sections) {
        if (section.name.size() > 255 || section.name.find_first_of("]\n") != std::string::npos) __builtin_trap();
        for (const InfTextLine& line : section.lines) {
            if (line.key.find('\n') != std::string::npos) __builtin_trap();
            for (const std::string& field : line.fields) {
                if (field.find('\n') != std::string::npos) __builtin_trap();
            }
        }
    }
    return 0;
}
