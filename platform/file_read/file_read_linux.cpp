// Reads through a plain descriptor; Linux has no sharing modes to ask for.
#include "platform/file_read/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"

namespace qvsky::platform {

// Closes the descriptor only when Open has stored one; -1 means nothing is open.
InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

uint32_t InputFile::Open(const std::string& path, ReadSharing) {
    // A second Open on the same reader is refused, so the descriptor already held is neither
    // leaked nor replaced.
    if (handle_ >= 0) return 5;  // ERROR_ACCESS_DENIED: one file per reader
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return WindowsErrorFromErrno(errno, path);
    // Only advice to the kernel: its result is ignored and reads work without it.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Stored only after a successful open, so a failed Open leaves the reader closed.
    handle_ = fd;
    return 0;
}

bool InputFile::Read(uint8_t* buffer, size_t size, size_t& read) {
    read = 0;
    if (handle_ < 0) return false;
    // Retries only a read interrupted by a signal; a short count is returned as it is, so callers
    // loop until `read` is 0.
    for (;;) {
        const ssize_t count = ::read(static_cast<int>(handle_), buffer, size);
        if (count >= 0) {
            read = static_cast<size_t>(count);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

bool InputFile::Size(uint64_t& size) {
    struct stat status {};
    if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &status) != 0) return false;
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool InputFile::Seek(uint64_t offset) {
    // Refused before the cast to the signed off_t, where an offset of 2^63 would turn negative.
    if (handle_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

}  // namespace qvsky::platform
