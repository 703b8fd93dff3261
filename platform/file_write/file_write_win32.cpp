// Durable writes with the Windows file calls.
#include "platform/file_write/file_write.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// The class stores the HANDLE as an intptr_t; its default of -1 converts to INVALID_HANDLE_VALUE,
// so a file never opened reads as invalid.
HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

OutputFile::~OutputFile() { Close(); }

uint32_t OutputFile::Create(const std::string& path) {
    Close();
    // CREATE_ALWAYS creates or truncates. FILE_SHARE_READ lets others read the file while it is
    // open, but not write it or delete it.
    const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // The GetLastError number is returned as it is, the same numbering the Linux side maps errno
    // into.
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

bool OutputFile::Write(std::string_view bytes) {
    if (AsHandle(handle_) == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        // At most 1 GiB per call keeps the count inside a DWORD; a longer string is written in
        // several calls.
        const auto chunk = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
        // A zero-byte write counts as failure so the loop cannot spin.
        if (!WriteFile(AsHandle(handle_), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

bool OutputFile::Close() {
    const HANDLE file = AsHandle(handle_);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Marked closed before CloseHandle, so a second Close returns false.
    handle_ = -1;
    return CloseHandle(file) != FALSE;
}

FlushOutcome FlushFileToDisk(const std::string& path) {
    // OPEN_EXISTING never creates a file, so a missing path gives opened false and error 2.
    const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {false, GetLastError()};
    const uint32_t error = FlushFileBuffers(file) ? 0 : GetLastError();
    CloseHandle(file);
    return {true, error};
}

WriteTime QueryFileWriteTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(ToWide(path).c_str(), GetFileExInfoStandard, &data)) return {0, GetLastError()};
    // A FILETIME is already a count of 100 ns units since 1601 split into two 32-bit halves, so
    // joining them needs no epoch shift.
    const uint64_t ticks =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return {static_cast<int64_t>(ticks), 0};
}

std::optional<bool> PathExists(const std::string& path) {
    if (GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    // Only these two errors mean absent; access denied, for instance, gives no answer.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return std::nullopt;
}

uint32_t CreateFolder(const std::string& path) {
    return CreateDirectoryW(ToWide(path).c_str(), nullptr) ? 0 : GetLastError();
}

}  // namespace qvsky::platform
