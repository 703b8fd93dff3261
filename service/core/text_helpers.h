// Small text helpers shared across the service program.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::service {

// A copy without leading and trailing space, TAB, LF, VT, FF and CR bytes.
std::string TrimAsciiWhitespace(std::string_view text);

}  // namespace qvsky::service
