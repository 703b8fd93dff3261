// The standard error stream of a program that may have no console (a windowed Windows program):
// a line is written when a stream exists and dropped silently otherwise.
#pragma once

#include <string_view>

namespace qvsky::platform {

// Writes the UTF-8 text and a line end, and flushes.
void WriteStandardErrorLine(std::string_view text);

// Writes the UTF-8 text as it stands (its "\n" as the platform's line end) to standard output or
// standard error, and flushes.
void WriteStandardOutputText(std::string_view text);
void WriteStandardErrorText(std::string_view text);

}  // namespace qvsky::platform
