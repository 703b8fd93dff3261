// posix_spawn rather than fork: the test process has threads, and a forked child of a threaded
// process may only make async-signal-safe calls before exec.
#include "driver/kernel/testing/child_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace qvsky::kernel::test {

std::unique_ptr<ChildProgram> ChildProgram::Start(const std::string& program,
                                                  const std::map<std::string, std::string>& environment) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (!environment.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);

    // posix_spawn takes non-const pointers for C's sake; it does not write through them.
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return nullptr;
    return std::unique_ptr<ChildProgram>(new ChildProgram(pid));
}

ChildProgram::~ChildProgram() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool ChildProgram::Stop() { return !reaped_ && kill(pid_, SIGTERM) == 0; }

std::optional<int> ChildProgram::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        int status = 0;
        const pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
        } else if (result < 0 && errno != EINTR) {
            // Not ours to wait for any more; nor to kill, since its id may already be reused.
            reaped_ = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return exitCode_;
}

}  // namespace qvsky::kernel::test
