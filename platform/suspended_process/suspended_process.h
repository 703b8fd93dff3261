// A process started suspended from a held program file, resumed later or ended before it ever
// runs; and the switch that keeps the system's error boxes away from a process that runs unattended.
//
// Windows: CreateProcessW with CREATE_SUSPENDED | CREATE_NO_WINDOW, no handle inheritance and a
// working directory, while the program file is held (program_file.h); ResumeThread;
// SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX).
// Linux: the child is forked into a process group of its own, with the null device as its standard
// streams, every other descriptor closed and the working directory set, and then waits at a gate (a
// pipe) before it executes the held file's sealed copy (fexecve); the resume opens the gate. A child
// whose gate closes unopened (ended before the resume, or its starter gone) exits without running
// the program. As with every start from a held file, the file and the folders above it must be
// root's alone. There are no error boxes to turn off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handles/handles.h"
#include "platform/program_file/program_file.h"

namespace qvsky::platform {

struct SuspendedProcess {
    // Both owned by the caller (CloseNativeHandle). The process handle serves process.h's waits,
    // exit code and termination; the thread handle only the resume.
    NativeHandle process = nullptr;
    NativeHandle thread = nullptr;
};

// Starts the held `program` with `arguments` (each one argument, quoted as needed on Windows) in
// `currentDirectory`, suspended. 0 with both handles, or the error (6 when the program is not open;
// on Linux 5 when its location is not root's alone). The program may be closed once this returns.
uint32_t StartSuspended(const ProgramFile& program, const std::vector<std::string>& arguments,
                        const std::string& currentDirectory, SuspendedProcess& started);

// Lets a suspended process run. False with the error on failure (which Windows may leave 0).
bool ResumeSuspended(NativeHandle thread, uint32_t& error);

// Turns off the critical-error, fault and open-file error boxes for this process.
void SuppressErrorBoxes();

}  // namespace qvsky::platform
