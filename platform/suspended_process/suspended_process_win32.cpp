// CreateProcessW suspended, from the path of the held program file: the file cannot change or move
// while the handle that shares reading only is open, so what was checked is what starts.
#include "platform/suspended_process/suspended_process.h"

#include <windows.h>

#include "platform/process/command_line_win32.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {

uint32_t StartSuspended(const ProgramFile& program, const std::vector<std::string>& arguments,
                        const std::string& currentDirectory, SuspendedProcess& started) {
    started = {};
    if (!program.IsOpen()) return ERROR_INVALID_HANDLE;
    const std::wstring application = ToWide(program.Path());
    std::wstring commandLine = BuildCommandLine(application, arguments);
    const std::wstring directory = ToWide(currentDirectory);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The application name is given so that no search path decides which program runs.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, directory.c_str(), &startup, &process)) {
        return GetLastError();
    }
    started.process = process.hProcess;
    started.thread = process.hThread;
    return 0;
}

bool ResumeSuspended(NativeHandle thread, uint32_t& error) {
    const bool resumed = ResumeThread(thread) != static_cast<DWORD>(-1);
    error = resumed ? 0 : GetLastError();
    return resumed;
}

void SuppressErrorBoxes() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX); }

}  // namespace qvsky::platform
