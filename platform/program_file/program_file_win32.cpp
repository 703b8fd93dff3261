// A program file held through a handle that shares reading only: no writer, no deletion and no
// rename while it is held. Reads give their offset (an OVERLAPPED on the synchronous handle), so a
// check never depends on where an earlier one, or WinVerifyTrust, left the file pointer.
#include "platform/program_file/program_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

ProgramFile::~ProgramFile() { Close(); }

uint32_t ProgramFile::Open(const std::string& path) {
    Close();
    const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return ERROR_ACCESS_DENIED;  // a device or a pipe is no program file
    }
    path_ = path;
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

void ProgramFile::Close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    path_.clear();
}

bool ProgramFile::ReadAt(uint64_t offset, uint8_t* buffer, size_t size, size_t& read) const {
    read = 0;
    if (!IsOpen()) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &count, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF;  // at or past the end: nothing read
    }
    read = count;
    return true;
}

}  // namespace qvsky::platform
