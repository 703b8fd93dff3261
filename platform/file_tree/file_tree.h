// File and folder changes that must survive a crash, and walks over folder trees, for the update
// transaction. Every call returns 0 or the Windows error number on both backends.
//
// Windows: CopyFileW, CreateDirectoryW, RemoveDirectoryW, DeleteFileW, MoveFileExW with
// REPLACE_EXISTING | WRITE_THROUGH, Get/SetFileAttributesW, FindFirstFileW/FindNextFileW,
// CreateFileW with FILE_FLAG_WRITE_THROUGH, FlushFileBuffers, GetFinalPathNameByHandleW,
// GetVolumePathNameW and GetVolumeNameForVolumeMountPointW.
// Linux stand-in: a copy keeps the mode bits; read-only is a file without write permission; a
// symbolic link is the reparse point; a flush also flushes the file's folder, and a new folder's
// parent is flushed, the nearest thing to a flush on Windows; the volume flush is syncfs.
//
// Every change goes past the change observer, so that a test can fail a change or record it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace qvsky::platform {

inline constexpr uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr uint32_t kFileAttributeFolder = 0x10;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// Windows file names match without regard to case; Linux names differing in case are different files.
bool FileNamesIgnoreCase();

enum class FileChangeKind {
    Create,         // created or truncated (path; write-through flag)
    Write,          // bytes written at an offset (path, offset, bytes; write-through flag)
    Flush,          // content forced to disk (path)
    Copy,           // path copied onto target, replacing it
    Move,           // path moved over target, replacing it (write-through flag)
    Delete,         // path
    CreateFolder,   // path
    RemoveFolder,   // path (an empty folder)
    SetAttributes,  // path, attributes
    FlushVolume,    // everything on the volume of path forced to disk
};

struct FileChange {
    FileChangeKind kind = FileChangeKind::Create;
    std::string_view path;
    std::string_view target;
    uint64_t offset = 0;
    std::string_view bytes;
    uint32_t attributes = 0;
    bool writeThrough = false;

    FileChange WithOffset(uint64_t value) const { return With(&FileChange::offset, value); }
    FileChange WithBytes(std::string_view value) const { return With(&FileChange::bytes, value); }
    FileChange WithAttributes(uint32_t value) const { return With(&FileChange::attributes, value); }
    FileChange WithWriteThrough(bool value) const { return With(&FileChange::writeThrough, value); }

private:
    template <typename T>
    FileChange With(T FileChange::*field, T value) const {
        FileChange changed = *this;
        changed.*field = value;
        return changed;
    }
};

// A change of `kind` to `path` (and `target`, for a copy or a move).
inline FileChange Change(FileChangeKind kind, std::string_view path, std::string_view target = {}) {
    FileChange change;
    change.kind = kind;
    change.path = path;
    change.target = target;
    return change;
}

// Sees every change of this facility in the process. Before answers 0 to let the change run, or an
// error number that the change then fails with untouched; After is told of each change that succeeded.
class FileChangeObserver {
public:
    virtual ~FileChangeObserver() = default;
    virtual uint32_t Before(const FileChange& change) = 0;
    virtual void After(const FileChange& change) = 0;
};

// None by default. Test programs set one before they start changing files.
void SetFileChangeObserver(FileChangeObserver* observer);

// A file written from its start with write-through: created or truncated, shared with nobody.
class WriteThroughFile {
public:
    WriteThroughFile() = default;
    ~WriteThroughFile();
    WriteThroughFile(const WriteThroughFile&) = delete;
    WriteThroughFile& operator=(const WriteThroughFile&) = delete;

    uint32_t Create(const std::string& path);
    // Writes every byte; a write that fails or takes nothing is an error.
    uint32_t Write(std::string_view bytes);
    uint32_t Flush();
    uint32_t Close();
    bool IsOpen() const { return handle_ != -1; }

private:
    intptr_t handle_ = -1;
    std::string path_;
    uint64_t offset_ = 0;
};

// A file opened for reading, shared for reading only (nothing writes or deletes it meanwhile),
// sequential access.
class ReadSharedFile {
public:
    ReadSharedFile() = default;
    ~ReadSharedFile();
    ReadSharedFile(const ReadSharedFile&) = delete;
    ReadSharedFile& operator=(const ReadSharedFile&) = delete;

    uint32_t Open(const std::string& path);
    uint32_t Size(uint64_t& size) const;
    // `read` is 0 at the end of the file.
    uint32_t Read(char* buffer, size_t size, size_t& read);

private:
    intptr_t handle_ = -1;
};

uint32_t CopyFileReplacing(const std::string& from, const std::string& to);
// The same into a new file only: 80 (ERROR_FILE_EXISTS) when `to` exists.
uint32_t CopyFileToNew(const std::string& from, const std::string& to);
uint32_t MoveFileWriteThrough(const std::string& from, const std::string& to);
uint32_t RemoveFile(const std::string& path);
// Opens the existing file for writing with every sharing and write-through and flushes it.
uint32_t FlushFileWriteThrough(const std::string& path);

// Who may enter a new folder on Linux: everyone, or root alone (folders of machine-wide state).
// Windows folders inherit their access list either way.
enum class FolderAccess { Everyone, OwnerOnly };

// Creates the folder and every missing folder above it; 0 also when it exists already.
uint32_t CreateFolderWithParents(const std::string& path, FolderAccess access = FolderAccess::Everyone);
// Removes an empty folder (kErrorDirNotEmpty when it holds anything).
uint32_t RemoveEmptyFolder(const std::string& path);
// Removes a folder and everything below it; links are removed, never followed.
uint32_t RemoveFolderTree(const std::string& path);

uint32_t QueryAttributes(const std::string& path, uint32_t& attributes);
uint32_t SetAttributes(const std::string& path, uint32_t attributes);

enum class TreeEntryKind { File, Folder, ReparsePoint, Other };

struct TreeEntry {
    std::string relativePath;  // below the walked folder, elements joined by the platform's separator
    std::string name;          // the last element
    TreeEntryKind kind = TreeEntryKind::Other;
};

enum class WalkStep { Continue, SkipFolder, Stop };

// Visits every entry below `root` in the file system's order, a folder before what it holds;
// reparse points are reported, never entered. 0 also when the visitor stopped the walk.
uint32_t WalkFolderTree(const std::string& root, const std::function<WalkStep(const TreeEntry&)>& visit);

// The path that the file system reports for an open handle to the file or folder, without the
// long-path prefix (a network path gets its two leading separators back); on a volume without a
// drive letter its device path after "\\?\GLOBALROOT". Linux: the descriptor's path.
uint32_t FinalPathOf(const std::string& path, std::string& finalPath);

// Forces everything of the volume that holds `path` to disk (needs an administrator on Windows).
uint32_t FlushVolume(const std::string& path);

}  // namespace qvsky::platform
