// The suspended start's stand-in: a forked child that waits at a gate before it executes the held
// descriptor. Everything the child needs is built before the fork; between the fork and the exec
// only async-signal-safe calls run, since the caller may have threads.
#include "platform/suspended_process/suspended_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/handles/handle_object_linux.h"
#include "platform/process/child_setup_linux.h"
#include "platform/process/process.h"
#include "platform/process/process_object_linux.h"
#include "platform/program_file/program_file_linux.h"
#include "platform/win_error.h"

extern char** environ;

namespace qvsky::platform {
namespace {

// The starter's end of the gate: one byte opens it; closing it unopened ends the child unrun.
class GateObject final : public HandleObject {
public:
    explicit GateObject(UniqueFd writer) : writer_(std::move(writer)) {}

    uint32_t Open() {
        if (!writer_) return kErrorInvalidHandle;
        const char go = 1;
        ssize_t written;
        // A socket, so that a gate whose child is gone answers an error instead of a signal.
        while ((written = send(writer_.get(), &go, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        const int error = errno;
        writer_.reset();
        // A child that is already gone cannot be resumed (the pipe has no reader).
        return written == 1 ? 0 : WindowsErrorFromErrno(error);
    }

private:
    UniqueFd writer_;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void ReportAndExit(int reportFd) {
    const int error = errno;
    (void)!write(reportFd, &error, sizeof error);
    _exit(127);
}

}  // namespace

uint32_t StartSuspended(const ProgramFile& program, const std::vector<std::string>& arguments,
                        const std::string& currentDirectory, SuspendedProcess& started) {
    started = {};
    if (!program.IsOpen()) return kErrorInvalidHandle;
    if (const uint32_t error = RequireRootOnlyLocation(program)) return error;

    std::vector<std::string> argumentTexts{program.Path()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = Pointers(argumentTexts);
    // The child writes 0 here once it waits at the gate, or its errno when it cannot get ready.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return WindowsErrorFromErrno(errno);
    UniqueFd reportReader(report[0]);
    UniqueFd reportWriter(report[1]);
    int gate[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) return WindowsErrorFromErrno(errno);
    UniqueFd gateReader(gate[0]);
    UniqueFd gateWriter(gate[1]);
    UniqueFd nullDevice(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullDevice) return WindowsErrorFromErrno(errno);
    const int programFd = static_cast<int>(program.NativeFile());

    const pid_t child = fork();
    if (child < 0) return WindowsErrorFromErrno(errno);
    if (child == 0) {
        // No handles are inherited: the standard streams are the null device, everything else is
        // closed at the exec. Its own process group makes it and what it starts one job to end.
        if (!DetachChild(nullDevice.get()) || chdir(currentDirectory.c_str()) != 0) {
            ReportAndExit(reportWriter.get());
        }
        // The starter's end of the gate must not keep it open from this side.
        close(gateWriter.get());
        const int ready = 0;
        (void)!write(reportWriter.get(), &ready, sizeof ready);
        char go = 0;
        ssize_t got;
        while ((got = read(gateReader.get(), &go, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) _exit(127);  // never resumed: the program does not run
        fexecve(programFd, argv.data(), environ);
        _exit(127);
    }
    reportWriter.reset();
    gateReader.reset();
    NativeHandle process = ProcessObject::ForChild(child);
    // The child tells whether it got ready; an exec that fails after the resume shows as its exit
    // code 127.
    int childError = 0;
    ssize_t got;
    while ((got = read(reportReader.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got != sizeof childError || childError != 0) {
        if (got != sizeof childError) childError = ECHILD;
        WaitForProcess(process, kInfiniteWait);
        CloseNativeHandle(process);
        return WindowsErrorFromErrno(childError, program.Path());
    }
    started.process = process;
    started.thread = new GateObject(std::move(gateWriter));
    return 0;
}

bool ResumeSuspended(NativeHandle thread, uint32_t& error) {
    auto* gate = HandleAs<GateObject>(thread);
    error = gate != nullptr ? gate->Open() : kErrorInvalidHandle;
    return error == 0;
}

void SuppressErrorBoxes() {}

}  // namespace qvsky::platform
