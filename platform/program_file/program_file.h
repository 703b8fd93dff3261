// A program file held open from its checks until a process has been started from it, so that what
// was checked is what runs: neither the file's bytes nor the file its name points at can change in
// between.
//
// Windows: CreateFileW with GENERIC_READ and FILE_SHARE_READ alone, OPEN_EXISTING: while it is held,
// no one can write the file, delete it or rename it. The digest is read through the handle, the
// signature is checked through it (WinVerifyTrust's file info carries the handle beside the path),
// and the process is created while it is held.
// Linux: open with O_RDONLY | O_CLOEXEC, a regular file only, and copied whole into a memory file
// (memfd_create) sealed against writes, growth and shrinking (F_SEAL_WRITE, F_SEAL_GROW,
// F_SEAL_SHRINK, F_SEAL_SEAL): nothing keeps a writer (root) from changing a file's bytes under a
// descriptor held for reading, so the digest and the signature are read from the sealed copy and
// the process is started from it (fexecve). A name that now points at another file does not matter
// either. The copy is named after the file's final path, so that a process started from it names
// that file as its program (process.h, module_path.h); a file whose final path is longer than that
// name may be (249 bytes), or that the kernel names by no absolute path, is refused with 206
// (ERROR_FILENAME_EXCED_RANGE), as no process started from it could tell its own path. A start
// also requires the file and every folder above it, up to "/", to be root's and writable by no one
// else (a folder others may write could take the program's neighbours); otherwise the start is
// refused with 5 (ERROR_ACCESS_DENIED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sha256/sha256.h"

namespace qvsky::platform {

class ProgramFile {
public:
    ProgramFile() = default;
    ~ProgramFile();
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

    // Opens an existing program file (a file already open is closed first). 0 or the Windows error
    // number: 2 when it does not exist, 5 when it is not a regular file; on Linux also 206 when its
    // final path does not fit the sealed copy's name, and the error of making the sealed copy.
    uint32_t Open(const std::string& path);
    void Close();
    bool IsOpen() const { return handle_ != -1; }
    // The path it was opened by (UTF-8).
    const std::string& Path() const { return path_; }
    // The backend's handle (a HANDLE on Windows, the sealed copy's descriptor on Linux); -1 when not
    // open.
    intptr_t NativeFile() const { return handle_; }

    // Reads up to `size` bytes at `offset`, whatever was read before; `read` is 0 at the end of
    // the file. False when the file is not open or the read failed.
    bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size, size_t& read) const;
    // The SHA-256 of the whole file, read through the open file in 64 KiB slices; nothing when it
    // is not open or a read failed.
    std::optional<Sha256Digest> Sha256() const;

private:
    friend uint32_t RequireRootOnlyLocation(const ProgramFile& program);

    std::string path_;
    intptr_t handle_ = -1;
    // Linux: the descriptor of the file itself, whose owner and mode a start still checks; -1 on
    // Windows, where the handle is the file.
    intptr_t source_ = -1;
};

}  // namespace qvsky::platform
