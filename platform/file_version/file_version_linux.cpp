/*
 * Reads the version of a Linux program file. It opens the path read-only, looks for the ELF
 * version note only in a regular file, using a pread-based readAt and the file's st_size as the
 * bound, and parses a non-empty note as fixed file information.
 */
#include "platform/file_version/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_version/elf_version_note_linux.h"

namespace qvsky::platform {

std::optional<FileVersionParts> ReadFileVersion(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::vector<uint8_t>> note;
    // Folders, pipes and devices are never searched, so fileSize is always a regular file's
    // length.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const auto readAt = [fd](uint64_t offset, std::span<uint8_t> out) {
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t count =
                    ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
                // A read cut short by a signal is retried at the same position.
                if (count < 0 && errno == EINTR) continue;
                // A count of 0 is the end of the file, for example when the file has shrunk since
                // fstat, and is treated as too few bytes.
                if (count <= 0) return false;
                done += static_cast<size_t>(count);
            }
            return true;
        };
        note = FindElfVersionNote(readAt, static_cast<uint64_t>(status.st_size));
    }
    ::close(fd);
    if (!note || note->empty()) return std::nullopt;
    return ParseFixedFileInfo(*note);
}

}  // namespace qvsky::platform
