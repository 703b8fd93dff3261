// The full path of the running program file (GetModuleFileNameW; /proc/self/exe, where a program
// started from a held program's sealed copy names the file it was copied from), UTF-8, and a path
// that opens the running image itself.
#pragma once

#include <string>

namespace qvsky::platform {

// Empty when the operating system does not tell.
std::string ProgramFilePath();

// A path that opens the file the running program was started from, for reading its own bytes: on
// Linux /proc/self/exe, which opens what runs (for a program started from a held program's sealed
// copy, that copy) even once the program's path names another file; on Windows ProgramFilePath().
std::string RunningImagePath();

}  // namespace qvsky::platform
