// The running program's path from GetModuleFileNameW, which truncates silently: a result that
// fills the buffer means "try a larger one".
#include "platform/module_path/module_path.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

std::string ProgramFilePath() {
    // No Windows path is longer than the 32767 characters of the \\?\ form.
    constexpr size_t kLongestPath = 32768;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return FromWide(std::wstring_view(buffer.data(), length));
        if (buffer.size() >= kLongestPath) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// The image is reached by its path alone; its file cannot be written while it runs.
std::string RunningImagePath() { return ProgramFilePath(); }

}  // namespace qvsky::platform
