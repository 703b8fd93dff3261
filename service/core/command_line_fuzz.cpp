// Feeds arbitrary UTF-16 command lines to the option parsers; no input may crash them or let an
// argument escape its quotes.
#include <cstdint>
#include <cstring>
#include <string>

#include "service/core/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string line(size / 2, u'\0');
    if (!line.empty()) std::memcpy(line.data(), data, line.size() * 2);
    using namespace qvsky::service;
    const std::u16string argument = ExtractOptionArgument(line, u"--monitor-update-file");
    if (argument.size() > line.size()) __builtin_trap();
    std::u16string path;
    bool first = false, second = false;
    if (ParseArmUpdateTransactionArguments(line, path, first, second) &&
        (path.empty() || path.find(u'"') != std::u16string::npos)) {
        __builtin_trap();
    }
    return 0;
}
