// The ASCII white-space trim that both programs apply to texts they read and write (log lines,
// configuration values, agent-contract records).
#pragma once

#include <string>
#include <string_view>

namespace qvsky {

// A copy without leading and trailing space, TAB, LF, VT, FF and CR bytes.
std::string TrimAsciiWhitespace(std::string_view text);

}  // namespace qvsky
