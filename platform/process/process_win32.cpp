// Child processes through CreateProcessW. Windows hands a child one command line that its runtime
// splits again, so each argument is quoted to come back out exactly as given.
#include "platform/process/process.h"

#include <windows.h>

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

NativeHandle StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    const std::wstring application = ToWide(program);
    // The program name is parsed by other rules (no escapes), and a path cannot hold a quote.
    std::wstring commandLine = L"\"" + application + L"\"";
    for (const std::string& argument : arguments) {
        commandLine += L' ';
        AppendArgument(commandLine, ToWide(argument));
    }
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
    DWORD exitCode = 0;
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &exitCode)) {
        return std::nullopt;
    }
    return exitCode;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace qvsky::platform
