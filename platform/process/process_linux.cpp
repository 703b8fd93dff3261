// Child processes with posix_spawn (no shell, no PATH search, like CreateProcessW with an
// application name); the handle holds the pid and, once seen, the exit code.
#include "platform/process/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/handles/handle_object_linux.h"

namespace qvsky::platform {
namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr auto kPollInterval = std::chrono::milliseconds(2);

// A child killed by a signal has no exit code; it reports this base plus the signal number, in
// the range where Windows reports a crash (0xC0000005 and its kin).
constexpr uint32_t kSignalExitBase = 0xC0000000;

uint32_t ExitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    return kSignalExitBase | static_cast<uint32_t>(WTERMSIG(status));
}

class ProcessObject final : public HandleObject {
public:
    explicit ProcessObject(pid_t pid) : pid_(pid) {}

    // As on Windows, closing the handle leaves a running child running; a detached thread reaps
    // it when it ends, so it does not stay a zombie for the rest of our life.
    ~ProcessObject() override {
        if (exitCode_ || failed_) return;
        std::thread([pid = pid_] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }

    enum class State { Running, Exited, Failed };

    // Several threads may wait on one handle, as on Windows; only one of them reaps, and every
    // later wait sees the same exit code.
    State Poll(uint32_t& exitCode) {
        const std::lock_guard lock(mutex_);
        if (!exitCode_ && !failed_) {
            int status = 0;
            const pid_t result = waitpid(pid_, &status, WNOHANG);
            if (result == 0 || (result < 0 && errno == EINTR)) return State::Running;
            if (result > 0) exitCode_ = ExitCodeFromStatus(status);
            failed_ = result < 0;
        }
        if (failed_) return State::Failed;
        exitCode = *exitCode_;
        return State::Exited;
    }

private:
    const pid_t pid_;
    std::mutex mutex_;
    std::optional<uint32_t> exitCode_;
    bool failed_ = false;  // waitpid refused (someone else reaped it): nothing more to learn
};

}  // namespace

NativeHandle StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    // posix_spawn takes non-const pointers for C's sake; it does not write through them.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    return new ProcessObject(pid);
}

std::optional<uint32_t> WaitForProcessExit(NativeHandle process, uint32_t timeoutMs) {
    auto* object = HandleAs<ProcessObject>(process);
    if (object == nullptr) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint32_t exitCode = 0;
        switch (object->Poll(exitCode)) {
            case ProcessObject::State::Exited:
                return exitCode;
            case ProcessObject::State::Failed:
                return std::nullopt;
            case ProcessObject::State::Running:
                break;
        }
        if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace qvsky::platform
