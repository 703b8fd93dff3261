// The mapped file with POSIX calls: an exclusive flock stands in for opening without sharing, mmap
// with MAP_SHARED for the file mapping and msync + fsync for the two flushes. The file's whole space
// is reserved at the open, as Windows gives a file its size on disk: a store into a page a sparse
// file does not have raises SIGBUS when the disk is full, where the reservation fails with 112.
#include "platform/file_mapping/file_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"

namespace qvsky::platform {

struct MappedFile::State {
    UniqueFd fd;
    uint8_t* view = nullptr;
    uint64_t size = 0;
};

MappedFile::MappedFile() : state_(std::make_unique<State>()) {}
MappedFile::~MappedFile() { Close(); }

namespace {

// An existing file is about to be read (its owner validates what it holds): faulting its pages in
// with one call per stretch is several times faster than page by page. Only the stretches that hold
// data: a file sized for far more than it holds is mostly holes, and faulting those in would fill
// memory with zeros the reader never looks at. Without the call pages come as they are read.
void PopulateData(int fd, uint8_t* view, uint64_t size) {
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const auto end = static_cast<off_t>(size);
    off_t data = lseek(fd, 0, SEEK_DATA);
    if (data < 0 && errno != ENXIO) {
        // No way to find the holes: the whole file.
        madvise(view, size, MADV_POPULATE_READ);
        return;
    }
    while (data >= 0 && data < end) {
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        const uint64_t from = static_cast<uint64_t>(data) / page * page;
        madvise(view + from, static_cast<uint64_t>(hole) - from, MADV_POPULATE_READ);
        data = lseek(fd, hole, SEEK_DATA);
    }
}

}  // namespace

uint32_t MappedFile::Open(const std::string& path, MappedFileMode mode, uint64_t size) {
    Close();
    if (size == 0) return kErrorInvalidParameter;
    const int flags = O_RDWR | O_CLOEXEC | (mode == MappedFileMode::CreateAlways ? O_CREAT : 0);
    UniqueFd fd(open(path.c_str(), flags, 0600));
    if (!fd) return WindowsErrorFromErrno(errno, path);
    // Windows refuses a second open of a file held without sharing; the lock gives the same answer.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return WindowsErrorFromErrno(errno);
    if (mode == MappedFileMode::CreateAlways && ftruncate(fd.get(), 0) != 0) return WindowsErrorFromErrno(errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return WindowsErrorFromErrno(errno);
    if (static_cast<uint64_t>(info.st_size) > size && ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return WindowsErrorFromErrno(errno);
    }
    // Grows a shorter file too, and gives a sparse one (an earlier version made them so) its holes.
    if (const int error = posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); error != 0) {
        // A new file gives back what was reserved before the disk ran out.
        if (mode == MappedFileMode::CreateAlways) static_cast<void>(ftruncate(fd.get(), 0));
        return WindowsErrorFromErrno(error);
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED) return WindowsErrorFromErrno(errno);
    // A new file's pages come as they are written.
    if (mode == MappedFileMode::OpenExisting) PopulateData(fd.get(), static_cast<uint8_t*>(view), size);
    state_->fd = std::move(fd);
    state_->view = static_cast<uint8_t*>(view);
    state_->size = size;
    return 0;
}

void MappedFile::Close() {
    if (state_->view != nullptr) munmap(state_->view, state_->size);
    state_->view = nullptr;
    state_->size = 0;
    state_->fd.reset();
}

bool MappedFile::IsOpen() const { return state_->view != nullptr; }
uint8_t* MappedFile::Data() const { return state_->view; }
uint64_t MappedFile::Size() const { return state_->size; }

uint32_t MappedFile::Flush() {
    if (state_->view == nullptr) return kErrorInvalidHandle;
    if (msync(state_->view, state_->size, MS_SYNC) != 0) return WindowsErrorFromErrno(errno);
    if (fsync(state_->fd.get()) != 0) return WindowsErrorFromErrno(errno);
    return 0;
}

}  // namespace qvsky::platform
