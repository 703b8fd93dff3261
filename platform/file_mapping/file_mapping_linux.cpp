// The mapped file with POSIX calls: an exclusive flock stands in for opening without sharing, mmap
// with MAP_SHARED for the file mapping and msync + fsync for the two flushes. The file's whole space
// is on disk once the open has returned, as Windows gives a file its size on disk: a store into a
// page a sparse file does not have raises SIGBUS when the disk is full, where the reservation fails
// with 112. Only what the file lacks is reserved, so a file that lacks nothing opens on a full disk.
#include "platform/file_mapping/file_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

// Whether some of the file's first `size` bytes have no space on disk: it is shorter, or it has a
// hole below the size (an earlier version made the file sparse). Where the file system tells no
// holes apart, the stretch up to the file's end counts as written.
bool LacksSpace(int fd, uint64_t fileSize, uint64_t size) {
    if (fileSize < size) return true;
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && static_cast<uint64_t>(hole) < size;
}

uint32_t WriteZeros(int fd, const std::vector<char>& zeros, uint64_t from, uint64_t to) {
    while (from < to) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
        const ssize_t written = pwrite(fd, zeros.data(), chunk, static_cast<off_t>(from));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return WindowsErrorFromErrno(written < 0 ? errno : ENOSPC);
        from += static_cast<uint64_t>(written);
    }
    return 0;
}

// Where the file system has no fallocate: zeros written into every hole below the file's end and
// over the stretch from there up to `size`. Written once, they leave no hole for a later open to
// find, where glibc's stand-in for posix_fallocate writes through the whole file at every call.
uint32_t FillHoles(int fd, uint64_t fileSize, uint64_t size) {
    const std::vector<char> zeros(1 << 20);
    const uint64_t end = std::min(fileSize, size);
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    while (hole >= 0 && static_cast<uint64_t>(hole) < end) {
        // No data after the hole (ENXIO): it reaches the end.
        const off_t data = lseek(fd, hole, SEEK_DATA);
        const uint64_t holeEnd = data < 0 ? end : std::min(static_cast<uint64_t>(data), end);
        if (const uint32_t error = WriteZeros(fd, zeros, static_cast<uint64_t>(hole), holeEnd); error != 0) {
            return error;
        }
        if (holeEnd >= end) break;
        hole = lseek(fd, static_cast<off_t>(holeEnd), SEEK_HOLE);
    }
    return WriteZeros(fd, zeros, end, size);
}

// Gives the file's first `size` bytes their space on disk, growing a shorter file; fallocate(2)
// allocates only what is not allocated yet.
uint32_t Reserve(int fd, uint64_t fileSize, uint64_t size) {
    while (fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return WindowsErrorFromErrno(errno);
        return FillHoles(fd, fileSize, size);
    }
    return 0;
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
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    if (LacksSpace(fd.get(), fileSize, size)) {
        if (const uint32_t error = Reserve(fd.get(), fileSize, size); error != 0) {
            // A new file gives back what was reserved before the disk ran out.
            if (mode == MappedFileMode::CreateAlways) static_cast<void>(ftruncate(fd.get(), 0));
            return error;
        }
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
