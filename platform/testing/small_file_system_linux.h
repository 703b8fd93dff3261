// Test-only, Linux: a file system of a few megabytes (tmpfs) on a folder, for tests of what a full disk
// does; or a ramfs, which has no fallocate (and no bound: nothing fills it). It is mounted in a
// mount namespace of the calling thread's own, which every process the thread starts from then on
// shares: nothing of it is seen outside, and it is gone when those processes have ended. Needs
// root; Mounted() is false otherwise.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsky::platform::test {

class SmallFileSystem {
public:
    // `folder` must exist; `type` is "tmpfs" or "ramfs" (which ignores the size).
    SmallFileSystem(const std::string& folder, uint64_t bytes, const char* type = "tmpfs") : folder_(folder) {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return;
        // Private, so that the mount below does not reach the namespace this one was copied from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = mount(type, folder_.c_str(), type, 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted_; }

    // Reserves `bytes` for the file `name` beyond its end (creating it when missing), so that it can
    // still grow once the rest is full.
    bool Reserve(const std::string& name, uint64_t bytes) const {
        const int fd = open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0;
        close(fd);
        return reserved;
    }

    // Fills what is free with a file of its own until not one more byte fits anywhere.
    bool FillToTheBrim() const {
        const int fd = open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> chunk(1 << 16, 'f');
        for (size_t size = chunk.size(); size > 0; size /= 2) {
            while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        close(fd);
        return FreeBytes() == 0;
    }

    uint64_t FreeBytes() const {
        struct statvfs info {};
        if (statvfs(folder_.c_str(), &info) != 0) return UINT64_MAX;
        return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

}  // namespace qvsky::platform::test
