// The full path of the running program file (GetModuleFileNameW; /proc/self/exe, where a program
// started from a held program's sealed copy names the file it was copied from), UTF-8.
#pragma once

#include <string>

namespace qvsky::platform {

// Empty when the operating system does not tell.
std::string ProgramFilePath();

}  // namespace qvsky::platform
