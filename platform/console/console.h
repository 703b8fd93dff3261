// The standard error stream of a program that may have no console (a windowed Windows program):
// a line is written when a stream exists and dropped silently otherwise.
#pragma once

#include <string_view>

namespace qvsky::platform {

// Writes the UTF-8 text and a line end, and flushes.
void WriteStandardErrorLine(std::string_view text);

}  // namespace qvsky::platform
