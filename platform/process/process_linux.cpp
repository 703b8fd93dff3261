// Child processes with posix_spawn (no shell, no PATH search, like CreateProcessW with an
// application name); the process table from /proc; opened processes as pidfds.
#include "platform/process/process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "platform/file/errno_linux.h"
#include "platform/process/process_object_linux.h"
#include "platform/process/proc_stat_linux.h"
#include "platform/program_file/program_file_linux.h"

namespace qvsky::platform {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(2);

// A child killed by a signal has no exit code (a kill here cannot carry the code that
// TerminateProcess would set); it reports what a shell reports for it: 128 plus the signal number,
// never 0.
constexpr uint32_t kSignalExitBase = 128;

uint32_t ExitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    return kSignalExitBase + static_cast<uint32_t>(WTERMSIG(status));
}

std::string ProcFile(uint32_t processId, const char* name) {
    return ProcTablePath(std::to_string(processId) + "/" + name);
}

// The program file of the executable link, without the " (deleted)" the kernel adds once the file
// is gone.
std::optional<std::string> ExecutableLink(uint32_t processId) {
    std::string target(4096, '\0');
    const ssize_t length = readlink(ProcFile(processId, "exe").c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    target = ProgramOfExecutableLink(std::move(target));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
}

// A process's creation time here names it, and is never a time of the wall clock: its start in
// clock ticks since boot (field 22 of its stat line) in the low bits, and a tag of the boot's id above
// them. Within one boot the values order processes as their starts do, whatever the wall clock does
// (a step of it moves the boot time the kernel reports); a process of another boot that got the same
// id and the same start carries another tag.
constexpr unsigned kStartTickBits = 40;  // 2^40 ticks: centuries at any tick rate the kernel uses
constexpr uint64_t kBootTagLimit = uint64_t{1} << (64 - kStartTickBits);

// The tag of this boot: from the boot's id (a random text the kernel makes at each boot), never 0.
std::optional<uint64_t> BootTag() {
    const std::optional<std::string> text = ReadProcTableFile("sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    const std::string_view id = std::string_view(*text).substr(0, text->find('\n'));
    if (id.empty()) return std::nullopt;
    // FNV-1a: every character of the id moves the tag.
    uint64_t hash = 0xcbf29ce484222325;
    for (const char c : id) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return hash % (kBootTagLimit - 1) + 1;
}

// From the stat fields after the name (the start is the 20th of them) and the boot's tag.
std::optional<uint64_t> CreationTimeFromStat(const std::vector<std::string_view>& fields,
                                             std::optional<uint64_t> bootTag) {
    uint64_t startTicks = 0;
    if (!bootTag || fields.size() < 20 || !ParseDecimal(fields[19], startTicks) ||
        startTicks >= (uint64_t{1} << kStartTickBits)) {
        return std::nullopt;
    }
    return (*bootTag << kStartTickBits) | startTicks;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

ProcessObject* ProcessObject::ForChild(pid_t pid) { return new ProcessObject(pid, true, UniqueFd(PidfdOpen(pid))); }

ProcessObject* ProcessObject::ForOpened(pid_t pid, UniqueFd pidfd) {
    return new ProcessObject(pid, false, std::move(pidfd));
}

ProcessObject::~ProcessObject() {
    if (!child_ || exitCode_ || failed_) return;
    std::thread([pid = pid_] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

ProcessObject::State ProcessObject::Poll() {
    const std::lock_guard lock(mutex_);
    if (exited_) return State::Exited;
    if (failed_) return State::Failed;
    if (child_) {
        int status = 0;
        const pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == 0 || (result < 0 && errno == EINTR)) return State::Running;
        if (result < 0) {
            lastErrno_ = errno;
            failed_ = true;
            return State::Failed;
        }
        exitCode_ = ExitCodeFromStatus(status);
    } else {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        const int ready = poll(&entry, 1, 0);
        if (ready == 0 || (ready < 0 && errno == EINTR)) return State::Running;
        if (ready < 0) {
            lastErrno_ = errno;
            failed_ = true;
            return State::Failed;
        }
    }
    exited_ = true;
    return State::Exited;
}

std::optional<uint32_t> ProcessObject::ExitCode() {
    if (Poll() != State::Exited) return std::nullopt;
    const std::lock_guard lock(mutex_);
    return exitCode_;
}

uint32_t ProcessObject::Kill() {
    const std::lock_guard lock(mutex_);
    // An ended process cannot be ended again; Windows answers access denied for that too.
    if (exited_) return kErrorAccessDenied;
    // The pidfd names this very process even after its id is reused; a child whose pidfd could
    // not be opened is still ours (not reaped), so its id is safe too.
    const int result = pidfd_ ? PidfdSendSignal(pidfd_.get(), SIGKILL) : kill(pid_, SIGKILL);
    return result == 0 ? 0 : WindowsErrorFromErrno(errno);
}

NativeHandle StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    // posix_spawn takes non-const pointers for C's sake; it does not write through them.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    return ProcessObject::ForChild(pid);
}

ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) {
    auto* object = HandleAs<ProcessObject>(process);
    if (object == nullptr) return {ProcessWaitOutcome::Failed, kErrorInvalidHandle};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        switch (object->Poll()) {
            case ProcessObject::State::Exited:
                return {ProcessWaitOutcome::Exited, 0};
            case ProcessObject::State::Failed:
                return {ProcessWaitOutcome::Failed, WindowsErrorFromErrno(object->LastErrno())};
            case ProcessObject::State::Running:
                break;
        }
        if (timeoutMs != kInfiniteWait && std::chrono::steady_clock::now() >= deadline) {
            return {ProcessWaitOutcome::TimedOut, 0};
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<uint32_t> WaitForProcessExit(NativeHandle process, uint32_t timeoutMs) {
    if (WaitForProcess(process, timeoutMs).outcome != ProcessWaitOutcome::Exited) return std::nullopt;
    return ProcessExitCode(process);
}

std::optional<uint32_t> ProcessExitCode(NativeHandle process) {
    auto* object = HandleAs<ProcessObject>(process);
    return object != nullptr ? object->ExitCode() : std::nullopt;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t ListProcesses(std::vector<ProcessEntry>& processes) {
    processes.clear();
    DIR* table = opendir(ProcTableRoot());
    if (table == nullptr) return WindowsErrorFromErrno(errno);
    const std::optional<uint64_t> bootTag = BootTag();
    while (const dirent* entry = readdir(table)) {
        ProcessEntry process;
        if (!ParseDecimal(std::string_view(entry->d_name), process.id)) continue;
        // A process that ends while the table is read is left out, as a snapshot would not hold it.
        const std::optional<std::string> stat = ReadProcessFile(static_cast<pid_t>(process.id), "stat");
        if (!stat) continue;
        const std::vector<std::string_view> fields = StatFieldsAfterName(*stat);
        // Fields 4 (parent) and 22 (start time in clock ticks since boot) of the whole line.
        if (fields.size() < 20 || !ParseDecimal(fields[1], process.parentId)) continue;
        process.creationTime = CreationTimeFromStat(fields, bootTag);
        if (const std::optional<std::string> image = ExecutableLink(process.id)) {
            process.executableName = image->substr(image->rfind('/') + 1);
        }
        processes.push_back(std::move(process));
    }
    closedir(table);
    return 0;
}

uint32_t ProcessSessionId(uint32_t processId, uint32_t& sessionId) {
    const std::optional<std::string> status = ReadProcessFile(static_cast<pid_t>(processId), "status");
    if (!status) return kErrorInvalidParameter;
    // "Uid:" then the real, effective, saved and file-system user ids, separated by tabs.
    const size_t line = status->find("\nUid:\t");
    if (line == std::string::npos) return kErrorInvalidData;
    const size_t start = line + 6;
    const size_t end = status->find_first_of("\t\n", start);
    if (end == std::string::npos || !ParseDecimal(std::string_view(*status).substr(start, end - start), sessionId)) {
        return kErrorInvalidData;
    }
    return 0;
}

std::optional<std::string> ProcessImagePath(uint32_t processId) { return ExecutableLink(processId); }

// A pidfd can be opened for any process, so one open serves both rights.
NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error) {
    if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) {
        error = kErrorInvalidParameter;
        return nullptr;
    }
    UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(processId)));
    if (!pidfd) {
        error = errno == ESRCH ? kErrorInvalidParameter : WindowsErrorFromErrno(errno);
        return nullptr;
    }
    error = 0;
    return ProcessObject::ForOpened(static_cast<pid_t>(processId), std::move(pidfd));
}

NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error) {
    return OpenProcessForTermination(processId, error);
}

NativeHandle OpenProcessForQuery(uint32_t processId, bool, uint32_t& error) {
    return OpenProcessForTermination(processId, error);
}

uint32_t ProcessIdOf(NativeHandle process) {
    const auto* object = HandleAs<ProcessObject>(process);
    return object != nullptr ? static_cast<uint32_t>(object->Pid()) : 0;
}

// What is read by the id belongs to the opened process only while it still runs afterwards: an
// ended process's id may already name another one.
std::optional<uint64_t> ProcessCreationTime(NativeHandle process) {
    auto* object = HandleAs<ProcessObject>(process);
    if (object == nullptr) return std::nullopt;
    const std::optional<std::string> stat = ReadProcessFile(object->Pid(), "stat");
    if (!stat) return std::nullopt;
    const std::optional<uint64_t> time = CreationTimeFromStat(StatFieldsAfterName(*stat), BootTag());
    if (object->Poll() != ProcessObject::State::Running) return std::nullopt;
    return time;
}

std::optional<std::string> OpenedProcessImagePath(NativeHandle process) {
    auto* object = HandleAs<ProcessObject>(process);
    if (object == nullptr) return std::nullopt;
    std::optional<std::string> image = ExecutableLink(static_cast<uint32_t>(object->Pid()));
    if (object->Poll() != ProcessObject::State::Running) return std::nullopt;
    return image;
}

NativeHandle StartProcessElevated(const std::string&, const std::string&, uint32_t& error) {
    error = kErrorNotSupported;
    return nullptr;
}

uint32_t TerminateProcessHandle(NativeHandle process, uint32_t) {
    auto* object = HandleAs<ProcessObject>(process);
    return object != nullptr ? object->Kill() : kErrorInvalidHandle;
}

}  // namespace qvsky::platform
