// Whole-file operations with the Windows file calls. Files are opened shared so that a log being
// appended by one process can be read or rotated by another.
#include "platform/file/file.h"

#include <windows.h>

#include "platform/file/scoped_file_win32.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Beyond this a file's size is no hint worth reserving for.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

std::optional<uint64_t> QueryFileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(ToWide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

uint32_t DeleteFileAt(const std::string& path) { return ResultOf(DeleteFileW(ToWide(path).c_str())); }

uint32_t MoveFileReplacing(const std::string& from, const std::string& to) {
    return ResultOf(
        MoveFileExW(ToWide(from).c_str(), ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
    const ScopedFile file(CreateFileW(ToWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.ok() && WriteAll(file.get(), bytes);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const ScopedFile file(CreateFileW(ToWide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return std::nullopt;
    // The size is only a hint: another process may be appending while we read, so read to the end.
    std::string content;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && static_cast<uint64_t>(size.QuadPart) < kMaxTransfer) {
        content.reserve(static_cast<size_t>(size.QuadPart));
    }
    if (!ReadToEnd(file.get(), content)) return std::nullopt;
    return content;
}

}  // namespace qvsky::platform
