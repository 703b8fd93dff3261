// Test-only: a program run as a child process, stopped the way a service manager stops it (SIGTERM),
// for tests of programs such as the driver host. Here because it needs the OS's process calls.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qvsky::kernel::test {

class ChildProgram {
public:
    // Starts `program` with our environment plus `environment` (whose entries win); nothing when it
    // cannot be started.
    static std::unique_ptr<ChildProgram> Start(const std::string& program,
                                               const std::map<std::string, std::string>& environment);

    // A child still running is killed and reaped, so a failed test leaves no process behind.
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Sends SIGTERM; false when the child cannot be signalled.
    bool Stop();

    // The exit code once the child has ended within `timeout`; nothing on a time-out or when a signal
    // ended it.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

private:
    explicit ChildProgram(int pid) : pid_(pid) {}

    const int pid_;
    bool reaped_ = false;
    std::optional<int> exitCode_;  // once reaped: nothing when a signal ended it
};

}  // namespace qvsky::kernel::test
