// A program file held as a sealed memory copy of the file; reads at an offset (pread), so that a
// check never depends on where an earlier one left off.
#include "platform/program_file/program_file_linux.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

constexpr char kSealedCopyPrefix[] = "/memfd:";
constexpr char kDeletedSuffix[] = " (deleted)";
// The longest name memfd_create takes: NAME_MAX less the "memfd:" the kernel puts before it.
constexpr size_t kSealedCopyNameMax = 249;
constexpr unsigned kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// The name of the sealed copy: the file's final path as the kernel reports it for the descriptor,
// which a process started from the copy gives as its own path (ProgramOfExecutableLink). 206
// (ERROR_FILENAME_EXCED_RANGE) when the kernel tells no absolute path that fits: a process started
// from such a copy would not know where it lies (the update monitor checks where its copy is, the
// desktop finds its folder by it).
uint32_t SealedCopyName(int fd, std::string& name) {
    name.assign(PATH_MAX, '\0');
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name.data(), name.size());
    if (length <= 0 || static_cast<size_t>(length) > kSealedCopyNameMax || name[0] != '/') {
        return kErrorFilenameExcedRange;
    }
    name.resize(static_cast<size_t>(length));
    return 0;
}

// A sealed memory copy of the whole open file: 0 with its descriptor, or the error.
uint32_t MakeSealedCopy(int fd, const std::string& path, UniqueFd& copy) {
    std::string name;
    if (const uint32_t error = SealedCopyName(fd, name)) return error;
    copy.reset(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) return WindowsErrorFromErrno(errno, path);
    for (off_t offset = 0;;) {
        const ssize_t sent = sendfile(copy.get(), fd, &offset, 1 << 30);
        if (sent == 0) break;
        if (sent < 0 && errno != EINTR) return WindowsErrorFromErrno(errno, path);
    }
    if (fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0) return WindowsErrorFromErrno(errno, path);
    return 0;
}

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
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return WindowsErrorFromErrno(errno, path);
    struct stat status {};
    if (fstat(file.get(), &status) != 0) return WindowsErrorFromErrno(errno, path);
    if (!S_ISREG(status.st_mode)) return kErrorAccessDenied;  // a folder or a device is no program file
    UniqueFd copy;
    if (const uint32_t error = MakeSealedCopy(file.get(), path, copy)) return error;
    path_ = path;
    handle_ = copy.release();
    source_ = file.release();
    return 0;
}

void ProgramFile::Close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    if (source_ != -1) ::close(static_cast<int>(source_));
    handle_ = -1;
    source_ = -1;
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
    // The file as it was opened, not its sealed copy.
    struct stat below {};
    if (fstat(static_cast<int>(program.source_), &below) != 0 || !RootOnly(below)) return kErrorAccessDenied;
    // The folders as they are, without links: the one the file was opened in, then each above it.
    const std::unique_ptr<char, decltype(&std::free)> folder(realpath(ParentOf(program.Path()).c_str(), nullptr),
                                                             &std::free);
    if (!folder) return kErrorAccessDenied;
    for (std::string path = folder.get();; path = ParentOf(path)) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return kErrorAccessDenied;
        // A shared folder with the sticky bit (such as /tmp) lets no one but root rename or replace
        // root's entries in it, so it is safe as long as the entry below it on the path is root's alone.
        const bool stickyAboveRootOnly = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0 && RootOnly(below);
        if (!RootOnly(status) && !stickyAboveRootOnly) return kErrorAccessDenied;
        if (path == "/") return 0;
        below = status;
    }
}

std::string ProgramOfExecutableLink(std::string link) {
    const std::string_view prefix = kSealedCopyPrefix;
    const std::string_view suffix = kDeletedSuffix;
    // Only a copy named by a path stands for a file; the kernel marks every memory file deleted.
    if (!link.starts_with(prefix) || link.size() <= prefix.size() || link[prefix.size()] != '/') return link;
    link.erase(0, prefix.size());
    if (link.ends_with(suffix)) link.resize(link.size() - suffix.size());
    return link;
}

}  // namespace qvsky::platform
