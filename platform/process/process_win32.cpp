// Child processes through CreateProcessW. Windows hands a child one command line that its runtime
// splits again, so each argument is quoted to come back out exactly as given. The process list
// through a Toolhelp snapshot; opened processes through OpenProcess.
#include "platform/process/process.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/process/command_line_win32.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// The quoting that CommandLineToArgvW and the C runtimes undo: backslashes are literal unless
// they precede a double quote, where each run is doubled and the quote escaped.
void AppendArgument(std::wstring& commandLine, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        commandLine.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        commandLine += c;
        backslashes = 0;
    }
    // The closing quote follows, so trailing backslashes are doubled too.
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

}  // namespace

std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
    // The program name is parsed by other rules (no escapes), and a path cannot hold a quote.
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string& argument : arguments) {
        commandLine += L' ';
        AppendArgument(commandLine, ToWide(argument));
    }
    return commandLine;
}

NativeHandle StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    const std::wstring application = ToWide(program);
    std::wstring commandLine = BuildCommandLine(application, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The application name is given so that no search path decides which program runs.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

std::optional<uint32_t> WaitForProcessExit(NativeHandle process, uint32_t timeoutMs) {
    if (WaitForProcess(process, timeoutMs).outcome != ProcessWaitOutcome::Exited) return std::nullopt;
    return ProcessExitCode(process);
}

ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) {
    switch (WaitForSingleObject(process, timeoutMs)) {
        case WAIT_OBJECT_0:
            return {ProcessWaitOutcome::Exited, 0};
        case WAIT_TIMEOUT:
            return {ProcessWaitOutcome::TimedOut, 0};
        default:
            return {ProcessWaitOutcome::Failed, GetLastError()};
    }
}

std::optional<uint32_t> ProcessExitCode(NativeHandle process) {
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process, &exitCode) || exitCode == STILL_ACTIVE) return std::nullopt;
    return exitCode;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

uint32_t ListProcesses(std::vector<ProcessEntry>& processes) {
    processes.clear();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return GetLastError();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        ProcessEntry process;
        process.id = entry.th32ProcessID;
        process.parentId = entry.th32ParentProcessID;
        process.executableName = FromWide(entry.szExeFile);
        if (const HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
            process.creationTime = ProcessCreationTime(opened);
            CloseHandle(opened);
        }
        processes.push_back(std::move(process));
    }
    CloseHandle(snapshot);
    return 0;
}

uint32_t ProcessSessionId(uint32_t processId, uint32_t& sessionId) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(processId, &session)) return GetLastError();
    sessionId = session;
    return 0;
}

std::optional<std::string> ProcessImagePath(uint32_t processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return std::nullopt;
    std::optional<std::string> image = OpenedProcessImagePath(process);
    CloseHandle(process);
    return image;
}

std::optional<std::string> OpenedProcessImagePath(NativeHandle process) {
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) return std::nullopt;
    image.resize(length);
    return FromWide(image);
}

NativeHandle OpenProcessForQuery(uint32_t processId, bool terminate, uint32_t& error) {
    const DWORD access = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | (terminate ? PROCESS_TERMINATE : 0);
    const HANDLE process = OpenProcess(access, FALSE, processId);
    error = process == nullptr ? GetLastError() : 0;
    return process;
}

uint32_t ProcessIdOf(NativeHandle process) { return GetProcessId(process); }

std::optional<uint64_t> ProcessCreationTime(NativeHandle process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error) {
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
    error = process == nullptr ? GetLastError() : 0;
    return process;
}

NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    error = process == nullptr ? GetLastError() : 0;
    return process;
}

NativeHandle StartProcessElevated(const std::string& program, const std::string& parameters, uint32_t& error) {
    const std::wstring file = ToWide(program);
    const std::wstring arguments = ToWide(parameters);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // The caller shows its own box when the start fails; the shell's error box would come on top of it.
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    execute.lpVerb = L"runas";
    execute.lpFile = file.c_str();
    execute.lpParameters = arguments.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&execute)) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return execute.hProcess;
}

uint32_t TerminateProcessHandle(NativeHandle process, uint32_t exitCode) {
    return TerminateProcess(process, exitCode) ? 0 : GetLastError();
}

}  // namespace qvsky::platform
