/*
 * Implements the update transaction's file primitives on top of the platform layer. A write goes
 * to a temporary file named after the process id, is written in slices, flushed, closed and then
 * moved over the target, so the target is only replaced by a complete, flushed file. Reads are
 * bounded and never hand back a partial buffer. Two paths count as the same file when the platform
 * resolves them to the same final path, folded to lower case only where the platform reports that
 * names ignore case. Install-directory resolution combines the absolute-path grammar, that
 * resolution and a folder check.
 */
#include "service/update/transaction_files.h"

#include <algorithm>
#include <vector>

#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/module_path/module_path.h"
#include "platform/process/process.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

// The slice size for both writing and reading: 2 * 65536 + 1 bytes are written as slices of 65536,
// 65536 and 1.
constexpr size_t kChunk = 65536;
constexpr auto kRemoveTimeout = std::chrono::milliseconds(5000);
constexpr auto kRemovePause = std::chrono::milliseconds(50);

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Any error from the attribute query, not only a missing path, counts as absent here.
bool Exists(const std::string& path) {
    uint32_t attributes = 0;
    return platform::QueryAttributes(path, attributes) == 0;
}

// Folded only where the file system folds names: on Linux, names differing in case are different
// files.
std::string FoldedForComparison(std::string path) {
    // Only ASCII A to Z are lowered; every other byte, including multi-byte UTF-8, is compared as
    // it is.
    if (!platform::FileNamesIgnoreCase()) return path;
    std::transform(path.begin(), path.end(), path.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return path;
}

}  // namespace

bool WriteFileAtomically(const std::string& target, std::string_view bytes) {
    // The process id keeps two processes that write the same target from sharing a temporary file.
    const std::string temporary = target + ".tmp." + std::to_string(platform::CurrentProcessId());
    platform::WriteThroughFile file;
    bool written = file.Create(temporary) == 0;
    // Empty `bytes` skip the loop entirely, so an empty file is still created, flushed and moved;
    // the `written &&` condition stops at the first failed slice.
    for (size_t offset = 0; written && offset < bytes.size(); offset += kChunk) {
        written = file.Write(bytes.substr(offset, kChunk)) == 0;
    }
    // A failed create or write skips the flush, but the close below still runs.
    written = written && file.Flush() == 0;
    // Closed before anything else happens to the file: the delete below must not meet an open handle.
    const bool closed = file.Close() == 0;
    // The move is tried only after a complete write, flush and close; if the move itself fails,
    // the temporary file is removed as well and the target stays as it was.
    if (written && closed && platform::MoveFileWriteThrough(temporary, target) == 0) return true;
    platform::RemoveFile(temporary);
    return false;
}

bool ReadFileLimited(const std::string& path, uint64_t maxSize, std::string& bytes) {
    bytes.clear();
    platform::ReadSharedFile file;
    uint64_t size = 0;
    // An open or size error, an empty file or a size above `maxSize` fails before any byte is
    // read; with maxSize 10, files of 1 to 10 bytes are read and one of 11 is refused.
    if (file.Open(path) != 0 || file.Size(size) != 0 || size == 0 || size > maxSize) return false;
    bytes.resize(static_cast<size_t>(size));
    size_t filled = 0;
    while (filled < bytes.size()) {
        size_t read = 0;
        // A read of zero bytes before the buffer is full means the file gave less than its
        // reported size, so the read fails instead of looping forever. The buffer is cleared so
        // callers never see part of a file. 200000 bytes arrive as three slices of 65536 and one
        // of 3392.
        if (file.Read(bytes.data() + filled, std::min(kChunk, bytes.size() - filled), read) != 0 || read == 0) {
            bytes.clear();
            return false;
        }
        filled += read;
    }
    return true;
}

bool FlushFileDurably(const std::string& path) {
    uint32_t attributes = 0;
    if (platform::QueryAttributes(path, attributes) != 0 || (attributes & platform::kFileAttributeFolder) != 0) {
        return false;
    }
    const bool readOnly = (attributes & platform::kFileAttributeReadOnly) != 0;
    // If the read-only bit cannot be cleared, nothing is flushed and there is nothing to restore.
    if (readOnly && platform::SetAttributes(path, attributes & ~platform::kFileAttributeReadOnly) != 0) return false;
    const bool flushed = platform::FlushFileWriteThrough(path) == 0;
    // The original attributes are put back even when the flush failed; the result is true only
    // when both the flush and the restore worked.
    const bool restored = !readOnly || platform::SetAttributes(path, attributes) == 0;
    return flushed && restored;
}

bool FlushVolumeOf(const std::string& path) { return platform::FlushVolume(path) == 0; }

bool RemoveTransactionDirectory(const std::string& installDirectory, platform::IClock& clock) {
    const std::string directory = TransactionDirectory(installDirectory);
    const auto start = clock.Monotonic();
    for (;;) {
        // A directory that never existed returns true here, without any removal attempt.
        if (!Exists(directory)) return true;
        // Removal as an empty folder is tried first. Only the not-empty error leads to removing
        // the whole tree; any other error is left to the next pass.
        if (platform::RemoveEmptyFolder(directory) == platform::kErrorDirNotEmpty) {
            platform::RemoveFolderTree(directory);
        }
        if (!Exists(directory)) return true;
        // With a clock that advances only by the pauses, this gives 101 passes, at 0, 50, and so
        // on up to 5000 ms, before it gives up.
        if (clock.Monotonic() - start >= kRemoveTimeout) return false;
        clock.SleepFor(kRemovePause);
    }
}

uint32_t ResolveFinalPath(const std::string& path, std::string& finalPath) {
    finalPath.clear();
    // Returning success with an empty result means the platform call never sees an empty path.
    if (path.empty()) return 0;
    return platform::FinalPathOf(path, finalPath);
}

bool PathsEqual(const std::string& first, const std::string& second) {
    std::string firstFinal;
    std::string secondFinal;
    // Without this guard, two empty paths would both resolve to an empty final path and compare
    // equal.
    if (first.empty() || second.empty()) return false;
    // A path that cannot be resolved, such as a missing file, makes the pair unequal rather than
    // an error.
    if (ResolveFinalPath(first, firstFinal) != 0 || ResolveFinalPath(second, secondFinal) != 0) return false;
    return FoldedForComparison(firstFinal) == FoldedForComparison(secondFinal);
}

bool IsAbsoluteWindowsPath(std::string_view path) {
    if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) return true;
    if (path.size() >= 4 && path.substr(0, 4) == "\\??\\") return true;
    if (path.size() < 3 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return false;
    // "\\?\" and "\\.\" device prefixes, then a server name of a network path.
    if ((path[2] == '?' || path[2] == '.') && path.size() >= 4 && IsSeparator(path[3])) return true;
    // Any other character after two separators starts a server name, as in \\server\share; a third
    // separator, as in \\\server, is refused.
    return !IsSeparator(path[2]);
}

bool ResolveInstallDirectory(std::string_view argument, std::string& resolved) {
    resolved.clear();
    // The Linux stand-in's absolute paths begin with "/".
    const bool absolute =
        platform::PathSeparator() == '\\' ? IsAbsoluteWindowsPath(argument) : !argument.empty() && argument[0] == '/';
    // A double quote anywhere refuses the argument, so neither a folder whose name contains a
    // quote nor a path wrapped in quotes ever resolves.
    if (!absolute || argument.find('"') != std::string_view::npos) return false;
    std::string finalPath;
    if (platform::FinalPathOf(std::string(argument), finalPath) != 0) return false;
    uint32_t attributes = 0;
    // The folder check runs on the resolved final path, so it describes the object the result
    // names; an existing file is refused.
    if (platform::QueryAttributes(finalPath, attributes) != 0 || (attributes & platform::kFileAttributeFolder) == 0) {
        return false;
    }
    // `resolved` is assigned only here, so every failure leaves it empty.
    resolved = finalPath;
    return true;
}

// The platform reads the module name into buffers of up to 32,768 characters and answers empty when
// the call fails or the name fills the largest one.
std::string GetOwnProgramPath() { return platform::ProgramFilePath(); }

}  // namespace qvsky::service
