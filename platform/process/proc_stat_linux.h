// Linux backends only: the fields of a process's /proc/PID/stat line.
#pragma once

#include <string_view>
#include <vector>

namespace qvsky::platform {

// The fields after the command name, which is in parentheses and may itself hold blanks and
// parentheses: the last ")" ends it. Field 3 of the line (the state) is the first one returned,
// then the parent (4), the process group (5); the start time in clock ticks (22) is the 20th.
std::vector<std::string_view> StatFieldsAfterName(std::string_view stat);

}  // namespace qvsky::platform
