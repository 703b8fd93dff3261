// Named mutexes as flock on a lock file. The kernel drops the lock of a process that dies, and the
// owner marker it leaves in the file tells the next owner that the mutex was abandoned. Every
// handle also holds a shared record lock on the file's first byte while it is open: the mutex
// exists as long as some live process holds one, as a Windows mutex lives while a handle is open.
// (flock and record locks do not interfere with each other on Linux.)
//
// Differences from Windows, none of which the callers rely on: ownership belongs to the handle,
// not to the thread (two handles in one thread exclude each other, and a wait on a handle that
// already owns the mutex fails instead of counting a recursion); closing an owning handle abandons
// the mutex; the lock file outlives the last handle, so an open still finds the name.
#include "platform/named_mutex/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/handles/handle_object_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace qvsky::platform {
namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
// Short enough that a release is noticed at once by a waiting test or program, long enough not to
// spin a core.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

class NamedMutexObject final : public HandleObject {
public:
    explicit NamedMutexObject(int fd) : file(fd) {}

    UniqueFd file;  // one open file description per handle, so handles exclude each other
    bool owned = false;
};

thread_local uint32_t t_lastError = 0;

std::string MutexDirectory() { return RuntimeDirectory() + "/mutex"; }

// Machine-wide names are root's alone: their lock files lie in a folder only root may enter, so
// that no other user can take or squat a lock that every update transaction waits for.
constexpr std::string_view kGlobalPrefix = "Global\\";
// Every other name is the session's; this prefix only says so.
constexpr std::string_view kLocalPrefix = "Local\\";

bool IsGlobal(std::string_view name) { return name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix; }

std::string GlobalDirectory() { return MutexDirectory() + "/global"; }

NativeHandle Failed(uint32_t error) {
    t_lastError = error;
    return nullptr;
}

// 0 with the folder of the name's lock file, created when missing, or the error.
uint32_t LockDirectory(std::string_view name, std::string& directory) {
    if (IsGlobal(name)) {
        directory = GlobalDirectory();
        return 0;
    }
    if (const uint32_t error = UserRuntimeDirectory(directory)) return error;
    directory += "/mutex";
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return WindowsErrorFromErrno(errno, directory);
    return 0;
}

// Any name maps to one file inside its folder: separators and other characters that a file name
// cannot hold safely become '_'.
std::string LockFileName(std::string_view name) {
    if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.remove_prefix(kLocalPrefix.size());
    std::string file;
    for (const char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        file.push_back(keep ? c : '_');
    }
    return file + ".lock";
}

// The presence lock: a shared record lock on the first byte, held by every open handle.
bool SetPresenceLock(int fd, short type, int command) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    while (fcntl(fd, command, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Takes a creator's presence lock and tells whether another handle held one. A creator that can
// hold the byte alone is the only handle; another creator holds it alone only between its own test
// and its change to shared, so the shared lock waits for that moment at most.
bool HoldPresence(int fd, bool& existed) {
    if (SetPresenceLock(fd, F_WRLCK, F_OFD_SETLK)) {
        existed = false;
        return SetPresenceLock(fd, F_RDLCK, F_OFD_SETLK);
    }
    if (errno != EAGAIN && errno != EACCES) return false;
    existed = true;
    return SetPresenceLock(fd, F_RDLCK, F_OFD_SETLKW);
}

// The folder of machine-wide locks must be root's and closed to everyone else.
bool IsRootOnlyFolder(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 077) == 0;
}

// Opens the name's lock file and takes the handle's presence lock; `existed` is told to creators.
NativeHandle OpenLockFile(std::string_view name, bool create, bool& existed) {
    if (IsGlobal(name) && !IsRootOnlyFolder(GlobalDirectory())) {
        return Failed(errno == ENOENT && !create ? kErrorFileNotFound : kErrorAccessDenied);
    }
    std::string directory;
    if (const uint32_t error = LockDirectory(name, directory)) return Failed(error);
    UniqueFd fd(open((directory + "/" + LockFileName(name)).c_str(),
                     O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
    if (!fd) return Failed(WindowsErrorFromErrno(errno));
    const bool held = create ? HoldPresence(fd.get(), existed) : SetPresenceLock(fd.get(), F_RDLCK, F_OFD_SETLKW);
    if (!held) return Failed(WindowsErrorFromErrno(errno));
    return new NamedMutexObject(fd.release());
}

MutexWaitResult Lock(int fd, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return MutexWaitResult::Acquired;
        if (errno != EWOULDBLOCK && errno != EINTR) return MutexWaitResult::Failed;
        if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return MutexWaitResult::Timeout;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The owner's process id, left behind when the owner dies without releasing.
bool WriteOwnerMarker(int fd) {
    const std::string marker = std::to_string(getpid());
    return ftruncate(fd, 0) == 0 && pwrite(fd, marker.data(), marker.size(), 0) == static_cast<ssize_t>(marker.size());
}

}  // namespace

NativeHandle OpenNamedMutex(std::string_view name) {
    bool existed = false;
    return OpenLockFile(name, false, existed);
}

NativeHandle CreateNamedMutex(std::string_view name) {
    bool existed = false;
    return CreateNamedMutex(name, existed);
}

NativeHandle CreateNamedMutex(std::string_view name, bool& existed) {
    if (IsGlobal(name)) {
        const std::string directory = MutexDirectory();
        if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return Failed(WindowsErrorFromErrno(errno));
        if (mkdir(GlobalDirectory().c_str(), 0700) != 0 && errno != EEXIST) {
            return Failed(WindowsErrorFromErrno(errno));
        }
    }
    bool found = false;
    NativeHandle mutex = OpenLockFile(name, true, found);
    if (mutex != nullptr) existed = found;
    return mutex;
}

MutexWaitResult WaitForNamedMutex(NativeHandle mutex, uint32_t timeoutMs) {
    auto* object = HandleAs<NamedMutexObject>(mutex);
    if (object == nullptr || object->owned) {
        t_lastError = kErrorInvalidHandle;
        return MutexWaitResult::Failed;
    }
    const int fd = object->file.get();
    const MutexWaitResult locked = Lock(fd, timeoutMs);
    if (locked == MutexWaitResult::Failed) t_lastError = WindowsErrorFromErrno(errno);
    if (locked != MutexWaitResult::Acquired) return locked;

    struct stat info {};
    const bool abandoned = fstat(fd, &info) == 0 && info.st_size > 0;
    // Without our marker a later abandonment would go unseen, so the mutex is not taken at all.
    if (!WriteOwnerMarker(fd)) {
        t_lastError = WindowsErrorFromErrno(errno);
        flock(fd, LOCK_UN);
        return MutexWaitResult::Failed;
    }
    object->owned = true;
    return abandoned ? MutexWaitResult::Abandoned : MutexWaitResult::Acquired;
}

uint32_t LastNamedMutexError() { return t_lastError; }

bool ReleaseNamedMutex(NativeHandle mutex) {
    auto* object = HandleAs<NamedMutexObject>(mutex);
    if (object == nullptr || !object->owned) return false;
    object->owned = false;
    // The marker goes first: once unlocked, the next owner must find the file empty.
    const bool cleared = ftruncate(object->file.get(), 0) == 0;
    return flock(object->file.get(), LOCK_UN) == 0 && cleared;
}

}  // namespace qvsky::platform
