// Writing a file so that it survives a crash, and watching when a file was last written. Errors
// are Windows error numbers on both backends (0 success, kErrorFileNotFound, kErrorAccessDenied, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace qvsky::platform {

// A file written from its start: created or truncated, written, closed. Opened shared for reading
// only, so nothing else writes into it meanwhile.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or truncates the file; 0 or the error number.
    uint32_t Create(const std::string& path);
    // Writes every byte; false once a write failed.
    bool Write(std::string_view bytes);
    // Closes the file; false when it was not open or closing reported an error.
    bool Close();

private:
    intptr_t handle_ = -1;
};

struct FlushOutcome {
    bool opened = false;  // the file could be reopened for writing
    uint32_t error = 0;   // 0 when it reached the disk
};

// Reopens an existing file for writing and forces its content to disk (CreateFileW with
// GENERIC_WRITE and FILE_SHARE_READ, then FlushFileBuffers; open and fsync).
FlushOutcome FlushFileToDisk(const std::string& path);

// The last-write time as a Windows file-time count (100 ns units since 1601-01-01 UTC), or the
// error number when it cannot be read.
struct WriteTime {
    int64_t fileTime = 0;
    uint32_t error = 0;
};
WriteTime QueryFileWriteTime(const std::string& path);

// Whether anything exists at the path; nothing when that cannot be told (no right to look).
std::optional<bool> PathExists(const std::string& path);

// Creates one folder level; the result is the error number (kErrorAlreadyExists when it exists
// already, kErrorPathNotFound when the folder above it is missing).
uint32_t CreateFolder(const std::string& path);

}  // namespace qvsky::platform
