// The root-only list of files to delete at the next start, in the state directory.
#include "platform/delete_at_restart/delete_at_restart.h"
#include "platform/delete_at_restart/delete_at_restart_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// The list's path follows StateDirectory, so it is computed again at each call rather than kept.
std::string ListPath() { return StateDirectory() + "/delete_at_restart"; }

// Only root's list, writable by nobody else, is trusted.
bool Trusted(int fd) {
    // The check runs on the open descriptor, so it judges the file that is then written or read,
    // not a path looked up again; mode 0620, for example, fails on S_IWGRP.
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Syncing the folder makes the list's creation or removal last on disk, not only its contents.
bool SyncFolder() {
    const UniqueFd folder(open(StateDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && fsync(folder.get()) == 0;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t length;
    // A read interrupted by a signal (-1 with EINTR) is tried again; end of file or any other
    // error stops the loop with what was read so far.
    while ((length = read(fd, buffer, sizeof(buffer))) > 0 || (length < 0 && errno == EINTR)) {
        if (length > 0) text.append(buffer, static_cast<size_t>(length));
    }
    return text;
}

}  // namespace

uint32_t DeleteAtRestart(const std::string& path) {
    // Only absolute paths are taken, and none holding a line end or NUL, since a line end would
    // split one entry into two; the two-character set is built with its length so the NUL is part
    // of it.
    if (path.empty() || path.front() != '/' || path.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
        return kErrorInvalidName;
    }
    // O_NOFOLLOW refuses a symbolic link at the list's place, 0600 applies only when the list is
    // created, and O_APPEND puts each entry at the end.
    const UniqueFd list(open(ListPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!list) return WindowsErrorFromErrno(errno, ListPath());
    if (!Trusted(list.get())) return kErrorAccessDenied;
    // The lock lasts until the descriptor closes at return, so appends do not interleave and a
    // reader holding LOCK_SH sees whole entries.
    while (flock(list.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // Write, then sync the file, then sync the folder: only then is 0 returned.
    if (!WriteAll(list.get(), path + "\n") || fsync(list.get()) != 0 || !SyncFolder()) {
        return WindowsErrorFromErrno(errno, ListPath());
    }
    return 0;
}

std::vector<std::string> PendingDeletesAtRestart() {
    const UniqueFd list(open(ListPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!list || !Trusted(list.get())) return {};
    while (flock(list.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
    const std::string text = ReadAll(list.get());
    std::vector<std::string> paths;
    // For "a\n\nb\nc", the result is {"a", "b"}: the empty line is skipped and "c" has no line
    // end.
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = text.find('\n', begin);
        if (end == std::string::npos) break;  // a line cut short by a crash is not a name
        if (end > begin) paths.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return paths;
}

void RunDeletesAtRestart() {
    // unlink's result is ignored, so a file that is already gone does not stop the rest; the list
    // is removed only after every entry was tried.
    for (const std::string& path : PendingDeletesAtRestart()) unlink(path.c_str());
    unlink(ListPath().c_str());
    SyncFolder();
}

}  // namespace qvsky::platform
