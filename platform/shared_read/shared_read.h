// A file read from start to end while others may read, write or delete it.
//
// Windows: CreateFileW(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
// OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN), GetFileSizeEx, ReadFile.
// Linux: open(O_RDONLY), fstat, read.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handles/handles.h"

namespace qvsky::platform {

class SharedReadFile {
public:
    SharedReadFile() = default;
    ~SharedReadFile();
    SharedReadFile(const SharedReadFile&) = delete;
    SharedReadFile& operator=(const SharedReadFile&) = delete;

    uint32_t Open(const std::string& path);
    uint32_t Size(uint64_t& size);
    // Reads up to `capacity` bytes; `read` is 0 at the end of the file.
    uint32_t Read(void* buffer, size_t capacity, size_t& read);

private:
    NativeHandle handle_ = InvalidNativeHandle();
};

}  // namespace qvsky::platform
