// A read-only descriptor; Linux never keeps others from a file.
#include "platform/shared_read/shared_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/handles/handle_object_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Ties the descriptor to a handle object, so the shared handle calls can hold and close it; the
// descriptor is closed when the object is destroyed.
class FileObject final : public HandleObject {
public:
    explicit FileObject(int descriptor) : fd(descriptor) {}
    ~FileObject() override { close(fd); }
    const int fd;
};

// -1 when the handle holds no FileObject, as before any Open; callers turn that into the
// invalid-handle error.
int Descriptor(NativeHandle handle) {
    const FileObject* file = HandleAs<FileObject>(handle);
    return file == nullptr ? -1 : file->fd;
}

}  // namespace

SharedReadFile::~SharedReadFile() {
    if (IsUsableHandle(handle_)) CloseNativeHandle(handle_);
}

uint32_t SharedReadFile::Open(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return WindowsErrorFromErrno(errno, path);
    struct stat status {};
    // A folder opens read-only on Linux, so it is refused here to answer as Windows does; the
    // descriptor is closed first so nothing leaks.
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(fd);
        return kErrorAccessDenied;  // as CreateFileW answers for a folder
    }
    // The old handle is released only after the new file opened, so a failed Open leaves an
    // earlier open file in place.
    if (IsUsableHandle(handle_)) CloseNativeHandle(handle_);
    handle_ = new FileObject(fd);
    return 0;
}

uint32_t SharedReadFile::Size(uint64_t& size) {
    const int fd = Descriptor(handle_);
    struct stat status {};
    if (fd < 0) return kErrorInvalidHandle;
    if (fstat(fd, &status) != 0) return WindowsErrorFromErrno(errno);
    size = static_cast<uint64_t>(status.st_size);
    return 0;
}

uint32_t SharedReadFile::Read(void* buffer, size_t capacity, size_t& read) {
    const int fd = Descriptor(handle_);
    if (fd < 0) return kErrorInvalidHandle;
    ssize_t length;
    // Retries reads interrupted by a signal; any other error is mapped to its Windows number.
    do {
        length = ::read(fd, buffer, capacity);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return WindowsErrorFromErrno(errno);
    read = static_cast<size_t>(length);
    return 0;
}

}  // namespace qvsky::platform
