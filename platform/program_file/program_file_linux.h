// Linux backend only: the location check a start from a held program file makes.
#pragma once

#include <cstdint>

#include "platform/program_file/program_file.h"

namespace qvsky::platform {

// 0 when the open file and every folder from its own up to "/" are root's and writable by no one
// else; 5 (ERROR_ACCESS_DENIED) otherwise, and 6 (ERROR_INVALID_HANDLE) when the file is not open.
uint32_t RequireRootOnlyLocation(const ProgramFile& program);

}  // namespace qvsky::platform
