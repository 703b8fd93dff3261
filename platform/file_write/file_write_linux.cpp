// Durable writes with POSIX calls; errno becomes the Windows error number of the same failure.
#include "platform/file_write/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"

namespace qvsky::platform {
namespace {

// Repeats open while a signal interrupts it; any other failure returns -1 with errno left for the
// caller. O_CLOEXEC keeps the descriptor out of started programs, and 0644 matters only when
// O_CREAT makes a new file.
int OpenRetrying(const std::string& path, int flags) {
    for (;;) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

OutputFile::~OutputFile() { Close(); }

uint32_t OutputFile::Create(const std::string& path) {
    // Closing first lets one OutputFile be reused for another path without keeping the earlier
    // descriptor.
    Close();
    const int fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return WindowsErrorFromErrno(errno, path);
    handle_ = fd;
    return 0;
}

bool OutputFile::Write(std::string_view bytes) {
    if (handle_ < 0) return false;
    while (!bytes.empty()) {
        const ssize_t written = write(static_cast<int>(handle_), bytes.data(), bytes.size());
        // A write cut short by a signal is repeated, and a zero-byte write counts as failure so
        // the loop cannot spin.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool OutputFile::Close() {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    // The handle is marked closed before close runs, so a second Close returns false whatever the
    // first one reported.
    handle_ = -1;
    return close(fd) == 0;
}

FlushOutcome FlushFileToDisk(const std::string& path) {
    const int fd = OpenRetrying(path, O_WRONLY);
    if (fd < 0) return {false, WindowsErrorFromErrno(errno, path)};
    // The errno of fsync is read before close, which may change it.
    const uint32_t error = fsync(fd) == 0 ? 0 : WindowsErrorFromErrno(errno);
    close(fd);
    return {true, error};
}

WriteTime QueryFileWriteTime(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {0, WindowsErrorFromErrno(errno, path)};
    // Seconds between 1601-01-01 and 1970-01-01, the two epochs.
    constexpr int64_t kEpochDifference = 11'644'473'600;
    // For example, tv_sec 0 and tv_nsec 0 give 11,644,473,600 × 10,000,000 =
    // 116,444,736,000,000,000 ticks.
    const int64_t ticks = (static_cast<int64_t>(info.st_mtim.tv_sec) + kEpochDifference) * 10'000'000 +
                          static_cast<int64_t>(info.st_mtim.tv_nsec) / 100;
    return {ticks, 0};
}

std::optional<bool> PathExists(const std::string& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // present.
    if (lstat(path.c_str(), &info) == 0) return true;
    // Only these two errors mean nothing is there; others, such as EACCES, leave the answer
    // unknown.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
}

uint32_t CreateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return 0;
    return WindowsErrorFromErrno(errno, path);
}

}  // namespace qvsky::platform
