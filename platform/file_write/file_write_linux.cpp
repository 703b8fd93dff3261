// Durable writes with POSIX calls; errno becomes the Windows error number of the same failure.
#include "platform/file_write/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvsky::platform {
namespace {

uint32_t WindowsError(int error) {
    switch (error) {
        case ENOENT:
            return 2;  // ERROR_FILE_NOT_FOUND
        case ENOTDIR:
            return 3;  // ERROR_PATH_NOT_FOUND
        case EACCES:
        case EPERM:
        case EISDIR:
            return 5;  // ERROR_ACCESS_DENIED
        case ENOSPC:
        case EDQUOT:
            return 112;  // ERROR_DISK_FULL
        case EROFS:
            return 19;  // ERROR_WRITE_PROTECT
        case ENAMETOOLONG:
            return 206;  // ERROR_FILENAME_EXCED_RANGE
        default:
            return 1117;  // ERROR_IO_DEVICE
    }
}

// Windows tells a missing file (2) from a missing folder on the way to it (3).
uint32_t WindowsError(int error, const std::string& path) {
    if (error != ENOENT) return WindowsError(error);
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 2 : 3;
}

int OpenRetrying(const std::string& path, int flags) {
    for (;;) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

OutputFile::~OutputFile() { Close(); }

uint32_t OutputFile::Create(const std::string& path) {
    Close();
    const int fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return WindowsError(errno, path);
    handle_ = fd;
    return 0;
}

bool OutputFile::Write(std::string_view bytes) {
    if (handle_ < 0) return false;
    while (!bytes.empty()) {
        const ssize_t written = write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool OutputFile::Close() {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    return close(fd) == 0;
}

FlushOutcome FlushFileToDisk(const std::string& path) {
    const int fd = OpenRetrying(path, O_WRONLY);
    if (fd < 0) return {false, WindowsError(errno, path)};
    const uint32_t error = fsync(fd) == 0 ? 0 : WindowsError(errno);
    close(fd);
    return {true, error};
}

WriteTime QueryFileWriteTime(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {0, WindowsError(errno, path)};
    // Seconds between 1601-01-01 and 1970-01-01, the two epochs.
    constexpr int64_t kEpochDifference = 11'644'473'600;
    const int64_t ticks = (static_cast<int64_t>(info.st_mtim.tv_sec) + kEpochDifference) * 10'000'000 +
                          static_cast<int64_t>(info.st_mtim.tv_nsec) / 100;
    return {ticks, 0};
}

std::optional<bool> PathExists(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
}

}  // namespace qvsky::platform
