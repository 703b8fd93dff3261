// The stand-in with POSIX calls. Windows makes a name change durable with the write-through flag or
// a flush of the file; here a folder entry reaches the disk only with an fsync of its folder, so
// every change that must survive a crash also flushes the folder that holds it.
#include "platform/file_tree/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file/errno_linux.h"
#include "platform/file/file.h"
#include "platform/file_tree/observed_change.h"
#include "platform/handles/fd_linux.h"

namespace qvsky::platform {
namespace {

// Each copy reads and writes in 64 KiB chunks through one buffer that is allocated once per copy.
constexpr size_t kCopyChunk = 1 << 16;

// Reads errno, so it must be called right after the call that failed, before anything else can
// overwrite it.
uint32_t ErrorFor(const std::string& path) { return WindowsErrorFromErrno(errno, path); }

// Examples: "a/b" gives "a", "/a" gives "/", and a bare "name" gives "." so that syncing its
// folder syncs the working folder.
std::string ParentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Retries only while a signal interrupts the open (EINTR); any other failure yields a UniqueFd
// holding -1, which callers test with !, with errno left for ErrorFor. O_CLOEXEC keeps the
// descriptor out of child processes; `mode` matters only with O_CREAT.
UniqueFd OpenRetrying(const std::string& path, int flags, mode_t mode = 0644) {
    for (;;) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
    }
}

// A created, removed or renamed name is durable only after an fsync of the folder that holds it.
// O_DIRECTORY makes the open fail when the path is not a folder.
uint32_t SyncFolder(const std::string& folder) {
    const UniqueFd directory = OpenRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (!directory) return ErrorFor(folder);
    return fsync(directory.get()) == 0 ? 0 : ErrorFor(folder);
}

// The content is synced first, then the folder entry that names it, so the name never reaches the
// disk ahead of the content.
uint32_t SyncFileAndFolder(int fd, const std::string& path) {
    if (fsync(fd) != 0) return ErrorFor(path);
    return SyncFolder(ParentFolder(path));
}

// Handles keep the descriptor in an intptr_t, with -1 while closed.
int FdOf(intptr_t handle) { return static_cast<int>(handle); }

// Copies until read returns 0, retrying a read that a signal interrupted. A failed read is
// reported without a path, and a failed write is reported against the target.
uint32_t CopyContent(int from, int to, const std::string& target) {
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t length = read(from, buffer.data(), buffer.size());
        if (length == 0) return 0;
        if (length < 0) {
            if (errno == EINTR) continue;
            return ErrorFor({});
        }
        if (!WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(length)))) return ErrorFor(target);
    }
}

// Declared ahead because RemoveEntry and RemoveTreeBelow call each other.
uint32_t RemoveTreeBelow(const std::string& folder);

// lstat sees a link as itself, so a link to a folder is unlinked and never entered. A folder is
// emptied depth first and then removed, and both removals go through the observer.
uint32_t RemoveEntry(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return ErrorFor(path);
    if (S_ISDIR(info.st_mode)) {
        if (const uint32_t error = RemoveTreeBelow(path); error != 0) return error;
        return RemoveEmptyFolder(path);
    }
    return RemoveFile(path);
}

// All names are collected and the stream closed before anything is removed, so the stream is never
// read while entries vanish and only one is open at any depth. The first error stops the removal
// and leaves the rest in place.
uint32_t RemoveTreeBelow(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return ErrorFor(folder);
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    for (const std::string& name : names) {
        if (const uint32_t error = RemoveEntry(folder + "/" + name); error != 0) return error;
    }
    return 0;
}

// The link test comes first; with lstat the mode describes the link itself, not what it points to.
TreeEntryKind KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return TreeEntryKind::ReparsePoint;
    if (S_ISDIR(mode)) return TreeEntryKind::Folder;
    if (S_ISREG(mode)) return TreeEntryKind::File;
    return TreeEntryKind::Other;
}

// False when the visitor stopped the walk.
bool WalkBelow(const std::string& folder, const std::string& relative,
               const std::function<WalkStep(const TreeEntry&)>& visit, uint32_t& error) {
    // Every entry of this folder is gathered and the stream closed before the visitor runs, so
    // only one directory stream is open at a time whatever the depth.
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) {
        error = ErrorFor(folder);
        return false;
    }
    std::vector<TreeEntry> entries;
    // readdir returns null both at the end and on an error; clearing errno before each call lets a
    // nonzero errno afterwards tell them apart.
    errno = 0;
    while (const dirent* found = readdir(directory)) {
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (lstat((folder + "/" + name).c_str(), &info) != 0) {
            error = ErrorFor(folder + "/" + name);
            closedir(directory);
            return false;
        }
        // Relative paths are joined with "/": "a" at the top, then "a/file" below it, never with a
        // leading separator.
        entries.push_back({relative.empty() ? name : relative + "/" + name, name, KindOf(info.st_mode)});
        errno = 0;
    }
    const int readError = errno;
    closedir(directory);
    if (readError != 0) {
        error = WindowsErrorFromErrno(readError, folder);
        return false;
    }
    // Each entry is visited before its contents. SkipFolder skips only that folder's contents.
    // Stop returns false up the recursion with error still 0, while a failure deeper down returns
    // false with error set.
    for (const TreeEntry& entry : entries) {
        const WalkStep step = visit(entry);
        if (step == WalkStep::Stop) return false;
        if (entry.kind == TreeEntryKind::Folder && step == WalkStep::Continue &&
            !WalkBelow(folder + "/" + entry.name, entry.relativePath, visit, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Names are compared byte for byte, so "Name" and "NAME" are two files.
bool FileNamesIgnoreCase() { return false; }

// The destructor drops Close's error; a caller who needs it calls Close first.
WriteThroughFile::~WriteThroughFile() { Close(); }

// Create on an open file is refused. O_TRUNC empties an existing file and O_DSYNC makes each write
// reach the disk before it returns, as write-through does. The handle, path and offset are stored
// only once the parent folder's sync has made the new name durable.
uint32_t WriteThroughFile::Create(const std::string& path) {
    if (IsOpen()) return kErrorInvalidParameter;
    return ObservedChange(Change(FileChangeKind::Create, path).WithWriteThrough(true), [&]() -> uint32_t {
        UniqueFd file = OpenRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC);
        if (!file) return ErrorFor(path);
        if (const uint32_t error = SyncFolder(ParentFolder(path)); error != 0) return error;
        handle_ = file.release();
        path_ = path;
        offset_ = 0;
        return 0;
    });
}

// The observer sees the whole write once, at its starting offset: after "first " the next write is
// reported at offset 6. Partial writes loop, and offset_ advances by each part, so a failure
// midway leaves offset_ just past the bytes already written.
uint32_t WriteThroughFile::Write(std::string_view bytes) {
    if (!IsOpen()) return kErrorInvalidHandle;
    const FileChange change =
        Change(FileChangeKind::Write, path_).WithOffset(offset_).WithBytes(bytes).WithWriteThrough(true);
    return ObservedChange(change, [&]() -> uint32_t {
        while (!bytes.empty()) {
            const ssize_t written = write(FdOf(handle_), bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return ErrorFor(path_);
            if (written == 0) return kErrorWriteFault;
            bytes.remove_prefix(static_cast<size_t>(written));
            offset_ += static_cast<uint64_t>(written);
        }
        return 0;
    });
}

// O_DSYNC already covers written data; Flush also syncs the file and the folder entry through
// SyncFileAndFolder.
uint32_t WriteThroughFile::Flush() {
    if (!IsOpen()) return kErrorInvalidHandle;
    return ObservedChange(Change(FileChangeKind::Flush, path_),
                          [&] { return SyncFileAndFolder(FdOf(handle_), path_); });
}

// handle_ is reset before close, so a failed close is not tried again on a descriptor number that
// may have been reused. Closing a closed file returns 0, and Close does not go through the
// observer.
uint32_t WriteThroughFile::Close() {
    if (!IsOpen()) return 0;
    const int fd = FdOf(handle_);
    handle_ = -1;
    return close(fd) == 0 ? 0 : ErrorFor(path_);
}

ReadSharedFile::~ReadSharedFile() {
    if (handle_ != -1) close(FdOf(handle_));
}

// A second Open is refused. fstat rejects a folder, which open accepts for reading, with the
// answer Windows gives. The read-ahead hint's result is ignored because it only tunes performance.
uint32_t ReadSharedFile::Open(const std::string& path) {
    if (handle_ != -1) return kErrorInvalidParameter;
    UniqueFd file = OpenRetrying(path, O_RDONLY);
    if (!file) return ErrorFor(path);
    struct stat info {};
    if (fstat(file.get(), &info) != 0) return ErrorFor(path);
    if (S_ISDIR(info.st_mode)) return kErrorAccessDenied;  // as Windows answers for a folder
    posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    handle_ = file.release();
    return 0;
}

// fstat reports the file's size at the time of the call, not at open.
uint32_t ReadSharedFile::Size(uint64_t& size) const {
    struct stat info {};
    if (handle_ == -1) return kErrorInvalidHandle;
    if (fstat(FdOf(handle_), &info) != 0) return ErrorFor({});
    size = static_cast<uint64_t>(info.st_size);
    return 0;
}

// `::read` names the POSIX call, which the `read` parameter hides. A result of 0 marks the end of
// the file; an interrupted read is retried.
uint32_t ReadSharedFile::Read(char* buffer, size_t size, size_t& read) {
    read = 0;
    if (handle_ == -1) return kErrorInvalidHandle;
    for (;;) {
        const ssize_t length = ::read(FdOf(handle_), buffer, size);
        if (length >= 0) {
            read = static_cast<size_t>(length);
            return 0;
        }
        if (errno != EINTR) return ErrorFor({});
    }
}

namespace {

// Shared by both copy calls: targetFlags O_TRUNC replaces the target, O_EXCL needs a new name. The
// creation mode applies only to a new target, so fchmod after the content sets the source's bits
// on an existing target too. close's error is reported because writes can fail only at close.
uint32_t CopyFileOpening(const std::string& from, const std::string& to, int targetFlags) {
    return ObservedChange(Change(FileChangeKind::Copy, from, to), [&]() -> uint32_t {
        const UniqueFd source = OpenRetrying(from, O_RDONLY);
        if (!source) return ErrorFor(from);
        struct stat info {};
        if (fstat(source.get(), &info) != 0) return ErrorFor(from);
        if (S_ISDIR(info.st_mode)) return kErrorAccessDenied;
        UniqueFd target = OpenRetrying(to, O_WRONLY | O_CREAT | targetFlags, info.st_mode & 07777);
        // A copy into a new file finds the name taken: the error CopyFileW gives for it.
        if (!target) return errno == EEXIST ? kErrorFileExists : ErrorFor(to);
        if (const uint32_t error = CopyContent(source.get(), target.get(), to); error != 0) return error;
        // The mode bits of the source, also when the target existed with others.
        if (fchmod(target.get(), info.st_mode & 07777) != 0) return ErrorFor(to);
        return close(target.release()) == 0 ? 0 : ErrorFor(to);
    });
}

}  // namespace

// O_TRUNC empties an existing target before the content is written.
uint32_t CopyFileReplacing(const std::string& from, const std::string& to) {
    return CopyFileOpening(from, to, O_TRUNC);
}

// O_EXCL makes the open fail with EEXIST when `to` exists, reported as kErrorFileExists.
uint32_t CopyFileToNew(const std::string& from, const std::string& to) { return CopyFileOpening(from, to, O_EXCL); }

// The observer records the move with the write-through flag; MoveFileReplacing does the work.
uint32_t MoveFileWriteThrough(const std::string& from, const std::string& to) {
    return ObservedChange(Change(FileChangeKind::Move, from, to).WithWriteThrough(true),
                          [&] { return MoveFileReplacing(from, to); });
}

// DeleteFileW refuses a folder with access denied, and the lstat check gives the same answer; a
// link to a folder is unlinked. A missing path falls through to unlink, whose error is reported.
uint32_t RemoveFile(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::Delete, path), [&]() -> uint32_t {
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return kErrorAccessDenied;
        return unlink(path.c_str()) == 0 ? 0 : ErrorFor(path);
    });
}

// The file is opened for writing, so it must exist and be writable; its data, then its folder
// entry, are synced.
uint32_t FlushFileWriteThrough(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::Flush, path), [&]() -> uint32_t {
        const UniqueFd file = OpenRetrying(path, O_WRONLY | O_DSYNC);
        if (!file) return ErrorFor(path);
        return SyncFileAndFolder(file.get(), path);
    });
}

// For "/t/a/b" the loop checks "/t", "/t/a" and "/t/a/b"; the search starts at 1 so a leading "/"
// gives no empty first level, and a level ending in "/" (from "a//b") is skipped. A missing level
// is created through the observer and its parent synced, EEXIST counts as success if another
// creator won, and an existing non-folder gives kErrorAlreadyExists.
uint32_t CreateFolderWithParents(const std::string& path, FolderAccess access) {
    if (path.empty()) return kErrorPathNotFound;
    const mode_t mode = access == FolderAccess::OwnerOnly ? 0700 : 0755;
    // Every missing level from the top down; the levels that exist are left as they are.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string level = path.substr(0, end);
        struct stat info {};
        if (!level.empty() && level.back() != '/' && stat(level.c_str(), &info) != 0) {
            const uint32_t error = ObservedChange(Change(FileChangeKind::CreateFolder, level), [&]() -> uint32_t {
                if (mkdir(level.c_str(), mode) != 0 && errno != EEXIST) return ErrorFor(level);
                return SyncFolder(ParentFolder(level));
            });
            if (error != 0) return error;
        } else if (!level.empty() && level.back() != '/' && !S_ISDIR(info.st_mode)) {
            return kErrorAlreadyExists;
        }
        if (end == std::string::npos) return 0;
    }
}

// POSIX lets rmdir report a non-empty folder as EEXIST, which is mapped to kErrorDirNotEmpty;
// every other error goes through ErrorFor. The parent is synced so the removal is durable.
uint32_t RemoveEmptyFolder(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::RemoveFolder, path), [&]() -> uint32_t {
        if (rmdir(path.c_str()) != 0) return errno == EEXIST ? kErrorDirNotEmpty : ErrorFor(path);
        return SyncFolder(ParentFolder(path));
    });
}

// lstat means a root that is a link, even to a folder, is refused with kErrorDirectory, so the
// removal never starts by leaving through a link.
uint32_t RemoveFolderTree(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return ErrorFor(path);
    if (!S_ISDIR(info.st_mode)) return kErrorDirectory;
    return RemoveEntry(path);
}

// Mode 0444 gives 0x1 (read-only, no write bit for anyone), 0644 gives 0x80 and a link gives
// 0x400, since lstat sees the link itself; a folder is never reported read-only.
uint32_t QueryAttributes(const std::string& path, uint32_t& attributes) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return ErrorFor(path);
    attributes = 0;
    if (S_ISLNK(info.st_mode)) attributes |= kFileAttributeReparsePoint;
    if (S_ISDIR(info.st_mode)) attributes |= kFileAttributeFolder;
    if (!S_ISDIR(info.st_mode) && (info.st_mode & 0222) == 0) attributes |= kFileAttributeReadOnly;
    if (attributes == 0) attributes = 0x80;  // FILE_ATTRIBUTE_NORMAL
    return 0;
}

// stat follows links, so a link's target is changed. Setting read-only clears all three write bits
// (0644 to 0444); clearing it adds only the owner's (0444 to 0644). Other attribute bits are
// ignored.
uint32_t SetAttributes(const std::string& path, uint32_t attributes) {
    return ObservedChange(Change(FileChangeKind::SetAttributes, path).WithAttributes(attributes), [&]() -> uint32_t {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return ErrorFor(path);
        mode_t mode = info.st_mode & 07777;
        mode = (attributes & kFileAttributeReadOnly) != 0 ? mode & ~0222 : mode | S_IWUSR;
        return chmod(path.c_str(), mode) == 0 ? 0 : ErrorFor(path);
    });
}

// The walk's boolean is dropped; the stored error is 0 both when the walk completed and when the
// visitor stopped it.
uint32_t WalkFolderTree(const std::string& root, const std::function<WalkStep(const TreeEntry&)>& visit) {
    uint32_t error = 0;
    WalkBelow(root, {}, visit, error);
    return error;
}

// O_PATH opens a file or folder without needing read access. The /proc/self/fd link gives the
// kernel's resolved path; a result that fills the 4096-byte buffer may be cut off, so it counts as
// too long. finalPath is cleared first and stays empty on any failure.
uint32_t FinalPathOf(const std::string& path, std::string& finalPath) {
    finalPath.clear();
    const UniqueFd file = OpenRetrying(path, O_PATH);
    if (!file) return ErrorFor(path);
    std::string link(4096, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    const ssize_t length = readlink(self.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) return kErrorFilenameExcedRange;
    link.resize(static_cast<size_t>(length));
    finalPath = link;
    return 0;
}

// syncfs flushes the whole file system that holds the opened file or folder.
uint32_t FlushVolume(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::FlushVolume, path), [&]() -> uint32_t {
        const UniqueFd file = OpenRetrying(path, O_RDONLY);
        if (!file) return ErrorFor(path);
        return syncfs(file.get()) == 0 ? 0 : ErrorFor(path);
    });
}

}  // namespace qvsky::platform
