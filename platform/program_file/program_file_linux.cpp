// A program file held through a read-only descriptor; reads at an offset (pread), so that a check
// never depends on where an earlier one left off.
#include "platform/program_file/program_file_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/file/errno_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

bool RootOnly(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ProgramFile::~ProgramFile() { Close(); }

uint32_t ProgramFile::Open(const std::string& path) {
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return WindowsErrorFromErrno(errno, path);
    struct stat status {};
    uint32_t error = 0;
    if (fstat(fd, &status) != 0) {
        error = WindowsErrorFromErrno(errno, path);
    } else if (!S_ISREG(status.st_mode)) {
        error = kErrorAccessDenied;  // a folder or a device is no program file
    }
    if (error != 0) {
        ::close(fd);
        return error;
    }
    path_ = path;
    handle_ = fd;
    return 0;
}

void ProgramFile::Close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
    path_.clear();
}

bool ProgramFile::ReadAt(uint64_t offset, uint8_t* buffer, size_t size, size_t& read) const {
    read = 0;
    if (!IsOpen() || offset > static_cast<uint64_t>(LLONG_MAX)) return false;
    for (;;) {
        const ssize_t count = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        if (count >= 0) {
            read = static_cast<size_t>(count);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

uint32_t RequireRootOnlyLocation(const ProgramFile& program) {
    if (!program.IsOpen()) return kErrorInvalidHandle;
    struct stat status {};
    if (fstat(static_cast<int>(program.NativeFile()), &status) != 0 || !RootOnly(status)) return kErrorAccessDenied;
    // The folders as they are, without links: the one the file was opened in, then each above it.
    const std::unique_ptr<char, decltype(&std::free)> folder(realpath(ParentOf(program.Path()).c_str(), nullptr),
                                                             &std::free);
    if (!folder) return kErrorAccessDenied;
    for (std::string path = folder.get();; path = ParentOf(path)) {
        if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !RootOnly(status)) {
            return kErrorAccessDenied;
        }
        if (path == "/") return 0;
    }
}

}  // namespace qvsky::platform
