// Linux backend only: the object behind a process handle. A child of ours is reaped with waitpid
// and keeps its exit code; a process opened by id is watched through a pidfd (no exit code).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/handles/fd_linux.h"
#include "platform/handles/handle_object_linux.h"

namespace qvsky::platform {

class ProcessObject final : public HandleObject {
public:
    // A child that this process started (and so must reap).
    static ProcessObject* ForChild(pid_t pid);
    // A process opened by id through `pidfd`.
    static ProcessObject* ForOpened(pid_t pid, UniqueFd pidfd);

    // As on Windows, closing the handle leaves a running child running; a detached thread reaps
    // it when it ends, so it does not stay a zombie for the rest of our life.
    ~ProcessObject() override;

    enum class State { Running, Exited, Failed };

    // Several threads may wait on one handle, as on Windows; only one of them reaps, and every
    // later poll sees the same exit code.
    State Poll();

    std::optional<uint32_t> ExitCode();

    // 0 or the Windows error number.
    uint32_t Kill();

    int LastErrno() const { return lastErrno_; }

    pid_t Pid() const { return pid_; }

private:
    ProcessObject(pid_t pid, bool child, UniqueFd pidfd) : pid_(pid), child_(child), pidfd_(std::move(pidfd)) {}

    const pid_t pid_;
    const bool child_;
    UniqueFd pidfd_;
    std::mutex mutex_;
    bool exited_ = false;
    std::optional<uint32_t> exitCode_;
    bool failed_ = false;  // waitpid refused (someone else reaped it): nothing more to learn
    int lastErrno_ = 0;
};

}  // namespace qvsky::platform
