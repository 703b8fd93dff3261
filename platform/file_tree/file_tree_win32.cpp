// The update transaction's file changes with the Windows file calls. Durability comes from the
// write-through flag and FlushFileBuffers; the final path of a handle from GetFinalPathNameByHandleW.
#include "platform/file_tree/file_tree.h"

#include <windows.h>

#include <vector>

#include "platform/file/scoped_file_win32.h"
#include "platform/file_tree/observed_change.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Every sharing mode, so the flush and final-path opens below are not refused because another
// handle already holds the file for reading, writing or deletion.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A single ReadFile or WriteFile call moves at most 65536 bytes. Write loops over larger buffers,
// and Read returns a shorter count.
constexpr DWORD kMaxTransfer = 1u << 16;
// MAX_PATH plus one, the size the volume calls are given.
constexpr DWORD kVolumeBuffer = 261;

// Handles are stored as intptr_t with -1 meaning none, the same bit pattern as
// INVALID_HANDLE_VALUE.
HANDLE HandleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::wstring Join(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }

uint32_t RemoveTreeBelow(const std::wstring& folder);

// Uses the attributes the listing reported rather than asking again. A folder's contents go first,
// depth first, and the first failure stops the whole removal with that error.
uint32_t RemoveEntry(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A junction or folder link is removed as the link, never entered.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            if (const uint32_t error = RemoveTreeBelow(path); error != 0) return error;
        }
        return RemoveEmptyFolder(FromWide(path));
    }
    return RemoveFile(FromWide(path));
}

// Calls visit for each entry except "." and "..". Visit returns false to stop and may set the
// error through its third argument. If FindFirstFileW fails, its error is returned before any
// visit.
template <typename Visit>
uint32_t ForEachInFolder(const std::wstring& folder, Visit&& visit) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(Join(folder, L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return GetLastError();
    uint32_t error = 0;
    do {
        const std::wstring name = data.cFileName;
        // A continue in a do-while jumps to the condition, so FindNextFileW still advances past
        // these two names.
        if (name == L"." || name == L"..") continue;
        if (!visit(name, data.dwFileAttributes, error)) break;
    } while (FindNextFileW(find, &data));
    // ERROR_NO_MORE_FILES is the normal end of the listing, so a walk that runs to the end returns
    // 0.
    if (error == 0 && GetLastError() != ERROR_NO_MORE_FILES) error = GetLastError();
    FindClose(find);
    return error;
}

// The whole listing is copied and the find handle closed before anything is deleted, so no removal
// runs while the folder is still being enumerated.
uint32_t RemoveTreeBelow(const std::wstring& folder) {
    std::vector<std::pair<std::wstring, DWORD>> entries;
    uint32_t error = ForEachInFolder(folder, [&](const std::wstring& name, DWORD attributes, uint32_t&) {
        entries.emplace_back(Join(folder, name), attributes);
        return true;
    });
    if (error == ERROR_NO_MORE_FILES) error = 0;
    if (error != 0) return error;
    for (const auto& [path, attributes] : entries) {
        if (const uint32_t failed = RemoveEntry(path, attributes); failed != 0) return failed;
    }
    return 0;
}

// The reparse flag is tested first, so a junction, which also carries the folder flag, counts as a
// ReparsePoint and WalkBelow never descends into it.
TreeEntryKind KindOf(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return TreeEntryKind::ReparsePoint;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return TreeEntryKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return TreeEntryKind::Other;
    return TreeEntryKind::File;
}

// False when the visitor stopped the walk or it failed.
bool WalkBelow(const std::wstring& folder, const std::string& relative,
               const std::function<WalkStep(const TreeEntry&)>& visit, uint32_t& error) {
    // The listing is collected before visit runs, so the visitor may change the folder. Relative
    // paths are joined with a backslash: under the root, a folder a holding b yields "a" and then
    // "a\b".
    std::vector<TreeEntry> entries;
    const uint32_t listed = ForEachInFolder(folder, [&](const std::wstring& name, DWORD attributes, uint32_t&) {
        const std::string utf8 = FromWide(name);
        entries.push_back({relative.empty() ? utf8 : relative + "\\" + utf8, utf8, KindOf(attributes)});
        return true;
    });
    // Only a listing failure sets error. A Stop from the visitor returns false with error left at
    // 0.
    if (listed != 0 && listed != ERROR_NO_MORE_FILES) {
        error = listed;
        return false;
    }
    for (const TreeEntry& entry : entries) {
        const WalkStep step = visit(entry);
        if (step == WalkStep::Stop) return false;
        // Only Continue on a Folder descends. Any step other than Stop and Continue skips that
        // folder's contents but goes on with its siblings.
        if (entry.kind == TreeEntryKind::Folder && step == WalkStep::Continue &&
            !WalkBelow(Join(folder, ToWide(entry.name)), entry.relativePath, visit, error)) {
            return false;
        }
    }
    return true;
}

// "\\?\C:\x" becomes "C:\x" and "\\?\UNC\server\share" becomes "\\server\share".
std::wstring WithoutLongPathPrefix(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
    return path;
}

// The call returns the length without the terminator when the name fits, and the size needed with
// the terminator when it doesn't. For example, a 300-character name returns 301 against the
// 260-wide buffer, then 300 against the 301-wide one.
uint32_t FinalPathOfHandle(HANDLE file, DWORD flags, std::wstring& path) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
        if (length == 0) return GetLastError();
        if (length < buffer.size()) {
            buffer.resize(length);
            path = buffer;
            return 0;
        }
        buffer.assign(length, L'\0');
    }
}

}  // namespace

bool FileNamesIgnoreCase() { return true; }

WriteThroughFile::~WriteThroughFile() { Close(); }

// Fails when a file is already held. Share mode 0 keeps other opens out while the file is held,
// and CREATE_ALWAYS truncates an existing file. The observer may fail the create before the file
// is touched.
uint32_t WriteThroughFile::Create(const std::string& path) {
    if (IsOpen()) return ERROR_INVALID_PARAMETER;
    return ObservedChange(Change(FileChangeKind::Create, path).WithWriteThrough(true), [&]() -> uint32_t {
        HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
        handle_ = reinterpret_cast<intptr_t>(file);
        path_ = path;
        offset_ = 0;
        return 0;
    });
}

// The reported change carries the starting offset and all the bytes, built before the loop shrinks
// bytes. For example, 150000 bytes go out as 65536, 65536 and 18928. After a mid-way failure,
// offset_ counts only the bytes already written.
uint32_t WriteThroughFile::Write(std::string_view bytes) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    const FileChange change =
        Change(FileChangeKind::Write, path_).WithOffset(offset_).WithBytes(bytes).WithWriteThrough(true);
    return ObservedChange(change, [&]() -> uint32_t {
        while (!bytes.empty()) {
            const DWORD chunk = bytes.size() < kMaxTransfer ? static_cast<DWORD>(bytes.size()) : kMaxTransfer;
            DWORD written = 0;
            if (!WriteFile(HandleOf(handle_), bytes.data(), chunk, &written, nullptr)) return GetLastError();
            // Without this, a call that succeeds with nothing written would loop forever.
            if (written == 0) return ERROR_WRITE_FAULT;
            bytes.remove_prefix(written);
            offset_ += written;
        }
        return 0;
    });
}

uint32_t WriteThroughFile::Flush() {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    return ObservedChange(Change(FileChangeKind::Flush, path_),
                          [&] { return ResultOf(FlushFileBuffers(HandleOf(handle_))); });
}

// handle_ is reset before CloseHandle, so the object counts as closed even when closing fails, and
// a second Close returns 0. The destructor drops the result.
uint32_t WriteThroughFile::Close() {
    if (!IsOpen()) return 0;
    const HANDLE file = HandleOf(handle_);
    handle_ = -1;
    return ResultOf(CloseHandle(file));
}

ReadSharedFile::~ReadSharedFile() {
    if (handle_ != -1) CloseHandle(HandleOf(handle_));
}

// Sharing read only, so the open fails while another handle writes the file, and writers are
// refused while this handle is held.
uint32_t ReadSharedFile::Open(const std::string& path) {
    if (handle_ != -1) return ERROR_INVALID_PARAMETER;
    HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

uint32_t ReadSharedFile::Size(uint64_t& size) const {
    LARGE_INTEGER value{};
    if (handle_ == -1) return ERROR_INVALID_HANDLE;
    if (!GetFileSizeEx(HandleOf(handle_), &value)) return GetLastError();
    size = static_cast<uint64_t>(value.QuadPart);
    return 0;
}

// Makes one ReadFile call of at most 65536 bytes. Success with read 0 means the end of the file.
uint32_t ReadSharedFile::Read(char* buffer, size_t size, size_t& read) {
    read = 0;
    if (handle_ == -1) return ERROR_INVALID_HANDLE;
    DWORD got = 0;
    const DWORD chunk = size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
    if (!ReadFile(HandleOf(handle_), buffer, chunk, &got, nullptr)) return GetLastError();
    read = got;
    return 0;
}

namespace {

// Windows refuses to delete or replace a read-only file, where POSIX (and so the Linux backend)
// never looks at the file's own mode: a call refused for that is made again with the attribute
// cleared, and the attribute is put back when it still fails.
template <typename Call>
uint32_t IgnoringReadOnly(const std::string& path, Call&& call) {
    // Only ERROR_ACCESS_DENIED on an existing non-folder that carries the read-only attribute
    // leads to a retry. Every other result is returned as it came.
    const uint32_t error = call();
    if (error != ERROR_ACCESS_DENIED) return error;
    const std::wstring wide = ToWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return error;
    }
    // Attributes 0x21 (read-only and archive) become 0x20. Read-only alone clears to 0, which is
    // passed as FILE_ATTRIBUTE_NORMAL. If the change is refused, the first error stands.
    const DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileAttributesW(wide.c_str(), cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL)) return error;
    const uint32_t retried = call();
    // On success the attribute stays cleared. On failure the original attributes are put back, and
    // whether that works is ignored.
    if (retried != 0) SetFileAttributesW(wide.c_str(), attributes);
    return retried;
}

}  // namespace

uint32_t CopyFileReplacing(const std::string& from, const std::string& to) {
    return ObservedChange(Change(FileChangeKind::Copy, from, to), [&] {
        return IgnoringReadOnly(to,
                                [&] { return ResultOf(CopyFileW(ToWide(from).c_str(), ToWide(to).c_str(), FALSE)); });
    });
}

// TRUE makes CopyFileW fail when the target exists, so nothing is replaced and no read-only retry
// applies.
uint32_t CopyFileToNew(const std::string& from, const std::string& to) {
    return ObservedChange(Change(FileChangeKind::Copy, from, to),
                          [&] { return ResultOf(CopyFileW(ToWide(from).c_str(), ToWide(to).c_str(), TRUE)); });
}

// MOVEFILE_WRITE_THROUGH makes the call return only once the move is flushed to disk. An existing
// target is replaced.
uint32_t MoveFileWriteThrough(const std::string& from, const std::string& to) {
    return ObservedChange(Change(FileChangeKind::Move, from, to).WithWriteThrough(true), [&] {
        return IgnoringReadOnly(to, [&] {
            return ResultOf(MoveFileExW(ToWide(from).c_str(), ToWide(to).c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        });
    });
}

uint32_t RemoveFile(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::Delete, path), [&] {
        return IgnoringReadOnly(path, [&] { return ResultOf(DeleteFileW(ToWide(path).c_str())); });
    });
}

// Opens with every sharing mode so the file can be flushed while others hold it. FlushFileBuffers
// needs a handle with write access.
uint32_t FlushFileWriteThrough(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::Flush, path), [&]() -> uint32_t {
        const ScopedFile file(CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_WRITE_THROUGH, nullptr));
        if (!file.ok()) return GetLastError();
        return ResultOf(FlushFileBuffers(file.get()));
    });
}

// An existing folder gives 0 and an existing non-folder gives ERROR_ALREADY_EXISTS, neither with a
// change reported. Parents come first, each as its own observed change: for a new C:\a\b, C:\a is
// made first, and there the separator follows the colon, so recursion stops.
uint32_t CreateFolderWithParents(const std::string& path, FolderAccess) {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    const std::wstring wide = ToWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_ALREADY_EXISTS;
    }
    const size_t separator = path.find_last_of("\\/");
    // A separator at index 0, or one that follows a colon or another separator, marks a root or
    // server prefix, which is never created.
    if (separator != std::string::npos && separator > 0 && path[separator - 1] != ':' && path[separator - 1] != '\\' &&
        path[separator - 1] != '/') {
        if (const uint32_t error = CreateFolderWithParents(path.substr(0, separator), FolderAccess::Everyone);
            error != 0) {
            return error;
        }
    }
    return ObservedChange(Change(FileChangeKind::CreateFolder, path), [&]() -> uint32_t {
        // ERROR_ALREADY_EXISTS counts as success, so a folder made by another process after the
        // attribute check does not fail the call.
        if (CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
        return GetLastError();
    });
}

uint32_t RemoveEmptyFolder(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::RemoveFolder, path),
                          [&] { return ResultOf(RemoveDirectoryW(ToWide(path).c_str())); });
}

// A folder link given here is removed as the link itself. Each entry removed is reported as its
// own change, contents before their folder.
uint32_t RemoveFolderTree(const std::string& path) {
    const std::wstring wide = ToWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    return RemoveEntry(wide, attributes);
}

uint32_t QueryAttributes(const std::string& path, uint32_t& attributes) {
    const DWORD value = GetFileAttributesW(ToWide(path).c_str());
    if (value == INVALID_FILE_ATTRIBUTES) return GetLastError();
    attributes = value;
    return 0;
}

uint32_t SetAttributes(const std::string& path, uint32_t attributes) {
    return ObservedChange(Change(FileChangeKind::SetAttributes, path).WithAttributes(attributes),
                          [&] { return ResultOf(SetFileAttributesW(ToWide(path).c_str(), attributes)); });
}

uint32_t WalkFolderTree(const std::string& root, const std::function<WalkStep(const TreeEntry&)>& visit) {
    uint32_t error = 0;
    // A Stop returns 0, and a listing failure at any depth returns its error.
    WalkBelow(ToWide(root), {}, visit, error);
    return error;
}

uint32_t FinalPathOf(const std::string& path, std::string& finalPath) {
    finalPath.clear();
    // FILE_FLAG_BACKUP_SEMANTICS lets the open take a folder as well as a file.
    const ScopedFile file(CreateFileW(ToWide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.ok()) return GetLastError();
    std::wstring resolved;
    // A file system that cannot normalise the name still tells the name it was opened by.
    uint32_t error = FinalPathOfHandle(file.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, resolved);
    if (error == ERROR_PATH_NOT_FOUND) {
        // A volume without a drive letter has no DOS name; its device name still tells the file.
        error = FinalPathOfHandle(file.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_NT, resolved);
        if (error != 0) return error;
        // An NT name such as \Device\HarddiskVolume5\x becomes
        // \\?\GLOBALROOT\Device\HarddiskVolume5\x, which Win32 calls can open.
        finalPath = FromWide(L"\\\\?\\GLOBALROOT" + resolved);
        return 0;
    }
    if (error != 0) error = FinalPathOfHandle(file.get(), FILE_NAME_OPENED | VOLUME_NAME_DOS, resolved);
    if (error != 0) return error;
    finalPath = FromWide(WithoutLongPathPrefix(resolved));
    return 0;
}

uint32_t FlushVolume(const std::string& path) {
    return ObservedChange(Change(FileChangeKind::FlushVolume, path), [&]() -> uint32_t {
        wchar_t mountPoint[kVolumeBuffer] = {};
        if (!GetVolumePathNameW(ToWide(path).c_str(), mountPoint, kVolumeBuffer)) return GetLastError();
        wchar_t volume[kVolumeBuffer] = {};
        if (!GetVolumeNameForVolumeMountPointW(mountPoint, volume, kVolumeBuffer)) return GetLastError();
        std::wstring name = volume;
        // With the trailing backslash the name opens the volume's root folder. Without it, the
        // name opens the volume device.
        if (!name.empty() && name.back() == L'\\') name.pop_back();
        const ScopedFile device(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
        if (!device.ok()) return GetLastError();
        return ResultOf(FlushFileBuffers(device.get()));
    });
}

}  // namespace qvsky::platform
