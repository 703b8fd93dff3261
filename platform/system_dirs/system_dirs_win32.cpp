// GetWindowsDirectoryW and GetSystemDirectoryW.
#include "platform/system_dirs/system_dirs.h"

#include <windows.h>

#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

constexpr UINT kInitialCapacity = MAX_PATH;

}  // namespace

uint32_t WindowsDirectory(std::string& directory) {
    wchar_t buffer[kInitialCapacity] = {};
    const UINT length = GetWindowsDirectoryW(buffer, kInitialCapacity);
    if (length == 0) return GetLastError();
    if (length >= kInitialCapacity) return ERROR_INSUFFICIENT_BUFFER;
    directory = FromWide(std::wstring_view(buffer, length));
    return 0;
}

uint32_t SystemDirectory(std::string& directory) {
    std::vector<wchar_t> buffer(kInitialCapacity);
    for (;;) {
        const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return GetLastError();
        // A result of the buffer's size or more is the size it needs, its NUL included.
        if (length < buffer.size()) {
            directory = FromWide(std::wstring_view(buffer.data(), length));
            return 0;
        }
        buffer.assign(length + 1, L'\0');
    }
}

}  // namespace qvsky::platform
