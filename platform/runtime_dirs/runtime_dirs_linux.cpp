// Where the Linux stand-ins keep their files: a folder from the environment, else a fixed default,
// created on first use.
#include "platform/runtime_dirs/runtime_dirs_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"

namespace qvsky::platform {
namespace {

// The folder itself gets `mode` whatever the umask: clients of other users must be able to reach
// the sockets in the runtime folder, and nobody else may read the state folder.
std::string ConfiguredDirectory(const char* variable, const char* fallback, mode_t mode) {
    const char* configured = std::getenv(variable);
    std::filesystem::path path =
        std::filesystem::path(configured != nullptr && *configured != '\0' ? configured : fallback).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (mkdir(path.c_str(), mode) == 0) chmod(path.c_str(), mode);
    }
    return path.string();
}

}  // namespace

std::string RuntimeDirectory() { return ConfiguredDirectory("QVSKY_RUNTIME_DIR", "/run/qvsky", 0755); }

std::string StateDirectory() { return ConfiguredDirectory("QVSKY_STATE_DIR", "/var/lib/qvsky", 0700); }

uint32_t UserRuntimeDirectory(std::string& directory) {
    // A relative runtime folder is no folder at all: it would depend on where the program runs.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') {
        directory = (std::filesystem::path(runtime) / "qvsky").lexically_normal().string();
    } else {
        std::error_code error;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
        directory = ((error ? std::filesystem::path("/tmp") : temporary) / ("qvsky-" + std::to_string(getuid())))
                        .lexically_normal()
                        .string();
    }
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return WindowsErrorFromErrno(errno, directory);
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0) return WindowsErrorFromErrno(errno, directory);
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) return kErrorAccessDenied;
    return 0;
}

uint32_t ReadProtectedStateFile(const std::string& path, bool callerMayOwn, std::string& text) {
    text.clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno == ENOENT ? kErrorFileNotFound : WindowsErrorFromErrno(errno, path);
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !(status.st_uid == 0 || (callerMayOwn && status.st_uid == geteuid())) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return kErrorAccessDenied;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return WindowsErrorFromErrno(errno, path);
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace qvsky::platform
