// Linux backends only: the fields of a process's /proc/PID/stat line, and the whole-text decimal
// numbers read from the process table.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvsky::platform {

// The fields after the command name, which is in parentheses and may itself hold blanks and
// parentheses: the last ")" ends it. Field 3 of the line (the state) is the first one returned,
// then the parent (4), the process group (5); the start time in clock ticks (22) is the 20th.
std::vector<std::string_view> StatFieldsAfterName(std::string_view stat);

// The whole text is one decimal number that fits `value`.
template <typename Number>
bool ParseDecimal(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace qvsky::platform
