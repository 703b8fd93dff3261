// The full path of the running program file (GetModuleFileNameW; /proc/self/exe), UTF-8.
#pragma once

#include <string>

namespace qvsky::platform {

// Empty when the operating system does not tell.
std::string ProgramFilePath();

}  // namespace qvsky::platform
