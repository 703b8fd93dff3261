// Linux backends only: the location check a start from a held program file makes, and the program
// file that an executable link names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/program_file/program_file.h"

namespace qvsky::platform {

// 0 when the open file and every folder from its own up to "/" are root's and writable by no one
// else, a folder that others may write counting as root's alone when it is root's with the sticky
// bit (such as /tmp) and the entry below it on the path is root's alone; 5 (ERROR_ACCESS_DENIED)
// otherwise, and 6 (ERROR_INVALID_HANDLE) when the file is not open.
uint32_t RequireRootOnlyLocation(const ProgramFile& program);

// The program file of a process's executable link (/proc/PID/exe): the link's target, or for a
// process started from a held program's sealed copy ("/memfd:" + the file's path + " (deleted)")
// the file the copy was made from.
std::string ProgramOfExecutableLink(std::string link);

}  // namespace qvsky::platform
