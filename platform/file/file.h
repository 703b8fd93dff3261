// Whole-file operations on UTF-8 paths. Failures are Windows error numbers on both backends
// (0 success, kErrorFileNotFound, kErrorPathNotFound, kErrorAccessDenied, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace qvsky::platform {

// The size of an existing file; nothing when it cannot be queried.
std::optional<uint64_t> QueryFileSize(const std::string& path);

// Deletes a file. Returns the error number (2 when it did not exist).
uint32_t DeleteFileAt(const std::string& path);

// Moves `from` over `to`, replacing it, and returns only once the move is on disk
// (MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH; rename + fsync of the folder). When it fails
// both files are as they were.
uint32_t MoveFileReplacing(const std::string& from, const std::string& to);

// Opens the file for appending (shared for reading and writing, created when missing), writes the
// bytes and closes. Nothing is forced to disk: the service log appends every line this way under its
// cross-process mutex, and a sync per line would make every writer wait for the disk.
// False when it could not be opened or written.
bool AppendToFile(const std::string& path, std::string_view bytes);

// The whole content of a file opened shared for reading; nothing when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace qvsky::platform
