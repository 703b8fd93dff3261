// The file names of the product's programs, one constant per platform ("QVSkyDesktop.exe" on
// Windows, "QVSkyDesktop" on Linux), and how file names compare there: without regard to case on
// Windows, exactly on Linux.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::platform {

extern const char kDesktopProgramFileName[];

// The text with its letters lower-cased as the file system compares names (Windows: CharLowerBuffW
// over the UTF-16 text); unchanged on Linux.
std::string FoldFileNameCase(std::string_view text);

inline bool SameFileName(std::string_view a, std::string_view b) { return FoldFileNameCase(a) == FoldFileNameCase(b); }

}  // namespace qvsky::platform
