// The Linux entry's translations of arguments and exit status.
#include "platform/entry/entry_translation_linux.h"

namespace qvsky::platform {

// Example: {"a b", "\"x y\"", ""} becomes "a b" in quotes, then "x y" in quotes, then two quotes.
// The first is wrapped because of its space, the second stands as it was given, and the empty one
// is wrapped.
std::string CommandLineFromArguments(std::span<const std::string_view> arguments) {
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (i > 0) line.push_back(' ');
        // A lone '"' is shorter than 2, so it is not caller-quoted. Since it holds a quote, it is
        // wrapped into three double quotes.
        const bool quotedByCaller = argument.size() >= 2 && argument.front() == '"' && argument.back() == '"' &&
                                    argument.substr(1, argument.size() - 2).find('"') == std::string_view::npos;
        const bool quoted =
            !quotedByCaller && (argument.empty() || argument.find_first_of(" \t\r\n\"") != std::string_view::npos);
        if (quoted) line.push_back('"');
        line.append(argument);
        if (quoted) line.push_back('"');
    }
    return line;
}

// Example: 1063 & 0xFF is 39. For 256 the low byte is 0 but the number is not, so the result is 1.
int ExitStatusFromErrorNumber(uint32_t error) {
    const int low = static_cast<int>(error & 0xFF);
    return low == 0 && error != 0 ? 1 : low;
}

}  // namespace qvsky::platform
