// Linux backend only: the keeper of a job. Windows ends a job with the kill-on-close limit when its
// last handle goes, also when its holder is killed and runs no code of its own; the stand-in's job
// lives in its holder's memory. So each job forks a keeper, which the holder tells of the job's
// processes as it learns them through a socket whose other end only the holder holds: when the
// holder ends (or closes the job), that end closes and the keeper ends what is left of the
// job (each process it was told of and still finds with the same start, every process found below
// one of them by parent links, a child only when started no earlier than its parent, and each
// process of a group the job holds while a member it froze still carries that group), freezing each
// before it ends any, so that none starts another meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace qvsky::platform {

class JobKeeper {
public:
    JobKeeper() = default;
    // Closes the holder's end, so that the keeper ends what is left and exits, and reaps it.
    ~JobKeeper();
    JobKeeper(const JobKeeper&) = delete;
    JobKeeper& operator=(const JobKeeper&) = delete;

    // Forks the keeper: 0, or the Windows error number.
    uint32_t Start();

    // Tells the keeper of a process of the job, by its id and its start in clock ticks since boot;
    // `leadsGroup`: the job holds the process group it leads.
    void Tell(pid_t pid, uint64_t start, bool leadsGroup);

    // The keeper's process id, 0 before the start: a child of the holder that is no orphan of the job.
    pid_t Pid() const { return pid_; }

    // One process the keeper knows of, as the holder tells it (`frozen` and the process group it
    // carried when frozen are the keeper's own).
    struct Member {
        int32_t pid = 0;
        int32_t leadsGroup = 0;
        uint64_t start = 0;
        int32_t frozen = 0;
        int32_t group = 0;
    };

private:
    pid_t pid_ = 0;
    int writer_ = -1;
    // The keeper's table of members, made before the fork: the keeper, a fork of a holder that may
    // have threads, must not allocate.
    std::vector<Member> table_;
};

}  // namespace qvsky::platform
