// A file mapped whole into memory for reading and writing, held exclusively by this process.
// Failures are Windows error numbers on both backends.
//
// Contract for every backend: Open gives the file exactly the requested size (extended with zeros or
// truncated) with all of it reserved on disk before mapping it, so that a full disk fails the open
// (kErrorDiskFull) and never a write through Data(); only what the file lacks is reserved, so one
// that has all its space opens on a full disk too; no second open of the same file succeeds while
// one is held (kErrorSharingViolation); writes through Data() reach the file, and Flush returns only
// once the mapped bytes and the file's metadata are on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win_error.h"

namespace qvsky::platform {

enum class MappedFileMode {
    OpenExisting,  // the file must exist (2 or 3 otherwise)
    CreateAlways,  // a new, empty file replaces whatever was there
};

class MappedFile {
public:
    MappedFile();
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Closes what was open, then opens `path` without sharing, sets its size to `size` bytes and maps
    // it whole. Returns 0 or the error number; on failure nothing stays open.
    uint32_t Open(const std::string& path, MappedFileMode mode, uint64_t size);

    // Unmaps and closes; harmless when closed.
    void Close();

    bool IsOpen() const;
    uint8_t* Data() const;  // null when closed
    uint64_t Size() const;  // 0 when closed

    // The whole view, then the file's buffers. 0 or the error number of the step that failed.
    uint32_t Flush();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qvsky::platform
