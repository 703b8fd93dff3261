// The Linux stand-in of the service-only DACL: the file belongs to root and only its owner may
// read or write it; a folder belongs to root and only its owner may enter it. A file is opened
// without following a symbolic link and changed through that descriptor, so that a link swapped in
// by someone else never leads the service to change its target.
#include "platform/file_protection/file_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/file/file.h"
#include "platform/handles/fd_linux.h"

namespace qvsky::platform {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

FileProtectionResult Failed(int error, const std::string& path) {
    return {FileProtectionStatus::ApplyFailed, WindowsErrorFromErrno(error, path)};
}

// The file at `path` opened for reading without following a link; `result` tells why not. A FIFO
// is opened without waiting for a writer, then refused as no regular file.
UniqueFd OpenRegularFile(const std::string& path, struct stat& info, FileProtectionResult& result) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        if (error == ELOOP) {
            result = {FileProtectionStatus::IsLink, 0};
        } else if (error == ENOENT || error == ENOTDIR) {
            result = {FileProtectionStatus::Missing, 0};
        } else {
            result = Failed(error, path);
        }
        return UniqueFd();
    }
    if (fstat(file.get(), &info) != 0) {
        result = Failed(errno, path);
        return UniqueFd();
    }
    if (S_ISDIR(info.st_mode)) {
        result = {FileProtectionStatus::IsFolder, 0};
        return UniqueFd();
    }
    if (!S_ISREG(info.st_mode)) {
        result = {FileProtectionStatus::ApplyFailed, kErrorAccessDenied};
        return UniqueFd();
    }
    return file;
}

// Mode first: a file that briefly belongs to root with its old mode is no wider open than before.
FileProtectionResult RestrictOpenFile(int fd, const std::string& path) {
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || fchown(fd, 0, 0) != 0) return Failed(errno, path);
    return {FileProtectionStatus::Protected, 0};
}

bool CopyAll(int from, int to) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof(buffer));
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!WriteAll(to, std::string_view(buffer, static_cast<size_t>(got)))) return false;
    }
}

// A new root-only file with the content of `source`, flushed, then renamed over `path`.
FileProtectionResult ReplaceWithRestrictedCopy(int source, const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    const std::string temporary =
        path + ".protect." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
    UniqueFd copy(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!copy) return Failed(errno, temporary);
    const auto fail = [&temporary](int error) {
        unlink(temporary.c_str());
        return Failed(error, temporary);
    };
    if (fchown(copy.get(), 0, 0) != 0 || fchmod(copy.get(), S_IRUSR | S_IWUSR) != 0) return fail(errno);
    if (!CopyAll(source, copy.get()) || fsync(copy.get()) != 0) return fail(errno);
    if (close(copy.release()) != 0) return fail(errno);
    if (const uint32_t moved = MoveFileReplacing(temporary, path); moved != 0) {
        unlink(temporary.c_str());
        return {FileProtectionStatus::ApplyFailed, moved};
    }
    return {FileProtectionStatus::Replaced, 0};
}

class PosixFileProtection final : public IFileProtection {
public:
    FileProtectionResult RestrictToService(const std::string& path) override {
        struct stat info {};
        FileProtectionResult result;
        const UniqueFd file = OpenRegularFile(path, info, result);
        return file ? RestrictOpenFile(file.get(), path) : result;
    }

    FileProtectionResult SecureForService(const std::string& path) override {
        struct stat info {};
        FileProtectionResult result;
        const UniqueFd file = OpenRegularFile(path, info, result);
        if (!file) return result;
        // Only root and, through the mode, nobody else may have opened it for writing.
        if (info.st_uid == 0 && (info.st_mode & kOthersWrite) == 0) return RestrictOpenFile(file.get(), path);
        return ReplaceWithRestrictedCopy(file.get(), path);
    }

    FileProtectionResult RestrictFolderToService(const std::string& path) override {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return {FileProtectionStatus::Missing, 0};
        if (!S_ISDIR(info.st_mode)) return {FileProtectionStatus::IsFile, 0};
        if (chmod(path.c_str(), S_IRWXU) != 0 || chown(path.c_str(), 0, 0) != 0) {
            return {FileProtectionStatus::ApplyFailed, WindowsErrorFromErrno(errno, path)};
        }
        return {FileProtectionStatus::Protected, 0};
    }
};

}  // namespace

IFileProtection& SystemFileProtection() {
    static PosixFileProtection protection;
    return protection;
}

}  // namespace qvsky::platform
