/*
 * Trims by finding the first and last bytes outside the six ASCII white-space bytes. An empty or
 * all-blank text gives an empty string.
 */
#include "contract/ascii_whitespace.h"

namespace qvsky {

std::string TrimAsciiWhitespace(std::string_view text) {
    constexpr std::string_view kWhitespace = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace qvsky
