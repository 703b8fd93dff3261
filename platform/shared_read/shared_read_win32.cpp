// CreateFileW shared for reading, writing and deletion, read sequentially.
#include "platform/shared_read/shared_read.h"

#include <windows.h>

#include <algorithm>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

SharedReadFile::~SharedReadFile() {
    if (IsUsableHandle(handle_)) CloseHandle(handle_);
}

// Other openers may keep reading, writing and deleting the file while it is open here; the earlier
// handle is closed only once the new one is open.
uint32_t SharedReadFile::Open(const std::string& path) {
    const HANDLE file =
        CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    if (IsUsableHandle(handle_)) CloseHandle(handle_);
    handle_ = file;
    return 0;
}

uint32_t SharedReadFile::Size(uint64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_, &value)) return GetLastError();
    size = static_cast<uint64_t>(value.QuadPart);
    return 0;
}

uint32_t SharedReadFile::Read(void* buffer, size_t capacity, size_t& read) {
    DWORD length = 0;
    // ReadFile takes a DWORD count, so a request is capped at 1 GiB; callers read until read is 0,
    // so the cap loses nothing.
    const auto wanted = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
    if (!ReadFile(handle_, buffer, wanted, &length, nullptr)) return GetLastError();
    read = length;
    return 0;
}

}  // namespace qvsky::platform
