// Reads through CreateFileW / ReadFile.
#include "platform/file_read/file_read.h"

#include <windows.h>

#include <algorithm>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

// The value -1 marks a closed file; only a handle that Open stored is closed here.
InputFile::~InputFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

uint32_t InputFile::Open(const std::string& path, ReadSharing sharing) {
    // A second Open on an object that already holds a handle fails with ERROR_ACCESS_DENIED, so
    // the held handle is neither leaked nor replaced.
    if (handle_ != -1) return ERROR_ACCESS_DENIED;
    // ReadSharing::ReadOnly lets others only read the file meanwhile; any other choice also lets
    // them write, rename or delete it while it is open.
    const DWORD share =
        sharing == ReadSharing::ReadOnly ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

bool InputFile::Read(uint8_t* buffer, size_t size, size_t& read) {
    read = 0;
    if (handle_ == -1) return false;
    DWORD count = 0;
    // ReadFile takes a DWORD count, so one request is capped at 1 GiB (1 << 30); a caller asking
    // for more gets a short read and reads again.
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &count, nullptr)) return false;
    read = count;
    return true;
}

bool InputFile::Size(uint64_t& size) {
    LARGE_INTEGER length{};
    if (handle_ == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &length)) return false;
    size = static_cast<uint64_t>(length.QuadPart);
    return true;
}

bool InputFile::Seek(uint64_t offset) {
    // An offset above INT64_MAX would turn negative as a LONGLONG, so it fails here; an offset
    // past the end is accepted, and the next read then returns 0.
    if (handle_ == -1 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), distance, nullptr, FILE_BEGIN) != 0;
}

}  // namespace qvsky::platform
