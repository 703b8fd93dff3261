// GetFullPathNameW, ExpandEnvironmentStringsW, GetFileAttributesW and SetFileAttributesW.
#include "platform/file_names/file_names.h"

#include <windows.h>

#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

char PathSeparator() { return '\\'; }

uint32_t FullPathName(const std::string& path, std::string& full) {
    const std::wstring wide = ToWide(path);
    // A call with no buffer returns the length needed, counting the terminating null.
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return GetLastError();
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, buffer.data(), nullptr);
    if (length == 0) return GetLastError();
    // On success the length leaves out the terminator. A length at least as large as needed means
    // the result no longer fits the buffer.
    if (length >= needed) return ERROR_INSUFFICIENT_BUFFER;
    full = FromWide(std::wstring_view(buffer.data(), length));
    return 0;
}

uint32_t ExpandEnvironment(const std::string& text, std::string& expanded) {
    const std::wstring wide = ToWide(text);
    // The needed count includes the terminating null.
    const DWORD needed = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    if (needed == 0) return GetLastError();
    std::vector<wchar_t> buffer(needed);
    const DWORD written = ExpandEnvironmentStringsW(wide.c_str(), buffer.data(), needed);
    // The second call has to report the same count. Any other count means the expansion no longer
    // fits what the first call measured.
    if (written != needed) return written == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    expanded = FromWide(buffer.data());
    return 0;
}

uint32_t QueryFileAttributes(const std::string& path, uint32_t& attributes) {
    const DWORD value = GetFileAttributesW(ToWide(path).c_str());
    if (value == INVALID_FILE_ATTRIBUTES) return GetLastError();
    // All Windows attribute bits pass through unchanged.
    attributes = value;
    return 0;
}

uint32_t SetNormalFileAttributes(const std::string& path) {
    // FILE_ATTRIBUTE_NORMAL set on its own clears read-only and every other attribute.
    return SetFileAttributesW(ToWide(path).c_str(), FILE_ATTRIBUTE_NORMAL) ? 0 : GetLastError();
}

}  // namespace qvsky::platform
