// The lock file as flock on a root-only file. The kernel drops the lock of a process that ends.
#include "platform/lock_file/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/handles/handle_object_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

class LockFileObject final : public HandleObject {
public:
    explicit LockFileObject(int fd) : file(fd) {}

    UniqueFd file;
};

// Root's, and nobody else may reach the file (a reader could flock it as well) or change the folder
// (a writer could put another file in its place).
bool IsRootOnly(const struct stat& info, mode_t othersMask) {
    return info.st_uid == 0 && (info.st_mode & othersMask) == 0;
}

}  // namespace

uint32_t TryLockFile(const std::string& path, NativeHandle& lock) {
    lock = nullptr;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return WindowsErrorFromErrno(errno, folder);
    if (!IsRootOnly(info, S_IWGRP | S_IWOTH)) return kErrorAccessDenied;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return WindowsErrorFromErrno(errno, path);
    if (fstat(fd.get(), &info) != 0) return WindowsErrorFromErrno(errno, path);
    if (!S_ISREG(info.st_mode) || !IsRootOnly(info, S_IRWXG | S_IRWXO)) return kErrorAccessDenied;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return kErrorSharingViolation;
        if (errno != EINTR) return WindowsErrorFromErrno(errno, path);
    }
    lock = new LockFileObject(fd.release());
    return 0;
}

}  // namespace qvsky::platform
