// Reading a file in slices, from its start or from a position, without holding it whole. By default the file is opened
// shared for reading, writing and deletion, so a reader never stands in the way of an update or a
// rollback that replaces the file (CreateFileW with FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE, OPEN_EXISTING and sequential scan; open on Linux, which has no sharing modes).
// A reader that must see the file unchanged while it reads asks for read sharing only.
// Errors are Windows error numbers on both backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvsky::platform {

enum class ReadSharing { ReadWriteDelete, ReadOnly };

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens an existing file; 0 or the error number (2 when it does not exist).
    uint32_t Open(const std::string& path, ReadSharing sharing = ReadSharing::ReadWriteDelete);
    // Reads up to `size` bytes at the current position; `read` is 0 at the end of the file. False
    // when the file is not open or the read failed.
    bool Read(uint8_t* buffer, size_t size, size_t& read);
    // The file's size in bytes (GetFileSizeEx; fstat). False when the file is not open or cannot
    // be asked.
    bool Size(uint64_t& size);
    // Moves the read position to `offset` bytes from the start (SetFilePointerEx; lseek). False
    // when the file is not open or the move failed.
    bool Seek(uint64_t offset);

private:
    intptr_t handle_ = -1;
};

}  // namespace qvsky::platform
