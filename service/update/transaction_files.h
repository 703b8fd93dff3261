// The file primitives every step of an update transaction stands on: writes that replace a file
// atomically and durably, bounded reads, durable flushes, removal of the transaction directory,
// path comparison and the resolution of the install directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace qvsky::service {

// Writes `bytes` to "<target>.tmp.<process id>" with write-through in chunks of at most 64 KiB,
// flushes it and moves it over `target` with write-through. On failure the target is untouched and
// the temporary file is gone.
bool WriteFileAtomically(const std::string& target, std::string_view bytes);

// The whole file, opened with read sharing only; fails for an empty file or one larger than `maxSize`.
bool ReadFileLimited(const std::string& path, uint64_t maxSize, std::string& bytes);

// Forces an existing file (not a folder) to disk; a read-only attribute is cleared for the moment.
bool FlushFileDurably(const std::string& path);

// Forces the whole volume that holds `path` to disk.
bool FlushVolumeOf(const std::string& path);

// Removes the transaction directory with everything below it, trying for up to 5000 ms, 50 ms apart.
// True when it is gone, also when it never existed.
bool RemoveTransactionDirectory(const std::string& installDirectory, platform::IClock& clock = platform::SystemClock());

// The final path that the file system reports for an existing file or folder: 0 with it, or the
// error of the open or the query. An empty path gives an empty result and no error.
uint32_t ResolveFinalPath(const std::string& path, std::string& finalPath);

// Both paths name the same existing file or folder (their final paths, case folded where the file
// system folds it).
bool PathsEqual(const std::string& first, const std::string& second);

// Windows' absolute-path grammar: a drive letter, a colon and a separator, or a root name (two
// separators and a server; "\\?\" or "\\.\"; "\??\"). Pure, so that both builds test it.
bool IsAbsoluteWindowsPath(std::string_view path);

// The argument as the install directory: absolute (on Linux: beginning with "/"), without a double
// quote, resolved to its final path, an existing folder.
bool ResolveInstallDirectory(std::string_view argument, std::string& resolved);

// The running program's file; empty when the system does not tell.
std::string GetOwnProgramPath();

}  // namespace qvsky::service
