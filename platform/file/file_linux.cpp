// Whole-file operations with POSIX calls. A failure's errno becomes the Windows error number that
// the same failure gives there, so the callers' handling is the same on both backends.
#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"

namespace qvsky::platform {
namespace {

std::string ParentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

UniqueFd OpenFile(const std::string& path, int flags) {
    for (;;) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
    }
}

}  // namespace

uint32_t WindowsErrorFromErrno(int error, const std::string& path) {
    switch (error) {
        case ENOENT:
            return path.empty() || IsFolder(ParentFolder(path)) ? kErrorFileNotFound : kErrorPathNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return kErrorAccessDenied;  // also what Windows answers for a folder where a file was meant
        case EBUSY:
        case EWOULDBLOCK:
            return kErrorSharingViolation;
        case EEXIST:
            return kErrorAlreadyExists;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case EXDEV:
            return kErrorNotSameDevice;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kErrorDiskFull;
        case EROFS:
            return kErrorWriteProtect;
        case ENAMETOOLONG:
            return kErrorFilenameExcedRange;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        default:
            return kErrorIoDevice;
    }
}

std::optional<uint64_t> QueryFileSize(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

uint32_t DeleteFileAt(const std::string& path) {
    return unlink(path.c_str()) == 0 ? 0 : WindowsErrorFromErrno(errno, path);
}

uint32_t MoveFileReplacing(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        // A missing name is the source's when it is gone, otherwise the target's folder.
        return WindowsErrorFromErrno(error, Exists(from) ? to : from);
    }
    // The rename is durable only once the folder entry that now names the target is on disk.
    const std::string folder = ParentFolder(to);
    const UniqueFd directory = OpenFile(folder, O_RDONLY | O_DIRECTORY);
    if (!directory) return WindowsErrorFromErrno(errno, folder);
    return fsync(directory.get()) == 0 ? 0 : WindowsErrorFromErrno(errno, folder);
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
    UniqueFd file = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!file || !WriteAll(file.get(), bytes)) return false;
    return close(file.release()) == 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const UniqueFd file = OpenFile(path, O_RDONLY);
    if (!file) return std::nullopt;
    // Read straight into a buffer of the file's size: growing a string by copying chunks costs more
    // than the reads themselves for a log of several megabytes. The file may still grow or shrink
    // meanwhile, so the size is only where reading starts.
    struct stat info {};
    const size_t capacity =
        fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 4096;
    std::string content(capacity, '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() * 2);
        const ssize_t length = read(file.get(), content.data() + filled, content.size() - filled);
        if (length == 0) break;
        if (length < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // also a folder, which open accepts but read refuses
        }
        filled += static_cast<size_t>(length);
    }
    content.resize(filled);
    return content;
}

}  // namespace qvsky::platform
