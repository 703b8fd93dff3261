// The job's stand-in over the process table: process groups, parent links and the subreaper's
// orphans. A process counts while it has not ended; one that ended as our child is reaped here,
// unless it was put in the job by its handle, which reaps it itself.
#include "platform/process_job/process_job.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file/errno_linux.h"
#include "platform/handles/handle_object_linux.h"
#include "platform/process/proc_stat_linux.h"
#include "platform/process/process_object_linux.h"
#include "platform/process_job/job_keeper_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Ending a job kills what it finds, then looks again for what was started meanwhile; a process
// can fork only so often before the kill reaches it.
constexpr int kTerminateRounds = 64;

using TableEntry = ProcStatLine;

uint32_t ReadTable(std::map<pid_t, TableEntry>& table) {
    table.clear();
    DIR* proc = opendir(ProcTableRoot());
    if (proc == nullptr) return WindowsErrorFromErrno(errno);
    while (const dirent* entry = readdir(proc)) {
        pid_t pid = 0;
        TableEntry process;
        // A process that ends while the table is read is left out.
        if (ParseDecimal(std::string_view(entry->d_name), pid) && ReadProcessStatLine(pid, process)) {
            table[pid] = process;
        }
    }
    closedir(proc);
    return 0;
}

class JobObject final : public HandleObject {
public:
    ~JobObject() override { Terminate(); }

    // The keeper ends the job when this process ends without closing it.
    uint32_t StartKeeper() { return keeper_.Start(); }

    uint32_t Assign(const ProcessObject& process) {
        const std::lock_guard lock(mutex_);
        std::map<pid_t, TableEntry> table;
        if (const uint32_t error = ReadTable(table)) return error;
        const auto found = table.find(process.Pid());
        // Only a group leader brings its group along; an ended process cannot be assigned.
        if (found == table.end() || found->second.ended || found->second.group != process.Pid()) {
            return kErrorAccessDenied;
        }
        roots_.insert(process.Pid());
        groups_.insert(process.Pid());
        members_[process.Pid()] = found->second.start;
        keeper_.Tell(process.Pid(), found->second.start, true);
        if (!earliestStart_ || found->second.start < *earliestStart_) earliestStart_ = found->second.start;
        return 0;
    }

    uint32_t CountActive(uint32_t& active) {
        const std::lock_guard lock(mutex_);
        std::map<pid_t, TableEntry> table;
        if (const uint32_t error = Refresh(table)) return error;
        active = 0;
        for (const auto& [pid, start] : members_) {
            if (!table.at(pid).ended) ++active;
        }
        return 0;
    }

    uint32_t Terminate() {
        const std::lock_guard lock(mutex_);
        for (int round = 0; round < kTerminateRounds; ++round) {
            std::map<pid_t, TableEntry> table;
            if (const uint32_t error = Refresh(table)) return error;
            bool killed = false;
            // Each member by its id, never a group by its number: the number of a group the job
            // held may name another's by now. What a member started meanwhile is its child, or
            // our orphan once it is killed, and the next round finds it.
            for (const auto& [pid, start] : members_) {
                if (table.at(pid).ended) continue;
                kill(pid, SIGKILL);
                killed = true;
            }
            if (!killed) return 0;
        }
        return 0;
    }

private:
    // Reads the table, forgets members that are gone (or whose id now names another process),
    // takes in the children of members, the orphans we adopted and the processes of the groups a
    // member still carries, and reaps ended members that are our own children.
    uint32_t Refresh(std::map<pid_t, TableEntry>& table) {
        if (const uint32_t error = ReadTable(table)) return error;
        for (auto member = members_.begin(); member != members_.end();) {
            const auto found = table.find(member->first);
            if (found == table.end() || found->second.start != member->second) {
                member = members_.erase(member);
            } else {
                ++member;
            }
        }
        if (earliestStart_) {
            const pid_t self = getpid();
            // A group the job holds counts only while a member carries it: once the group has
            // emptied, its number may name a group that formed anew (a user's shell's), while a
            // member in it, even one that ended unreaped, keeps the number from being handed out.
            std::set<pid_t> carried;
            for (const auto& [pid, start] : members_) {
                if (groups_.contains(table.at(pid).group)) carried.insert(table.at(pid).group);
            }
            for (bool grew = true; grew;) {
                grew = false;
                for (const auto& [pid, process] : table) {
                    if (members_.contains(pid) || process.start < *earliestStart_) continue;
                    const auto parent = members_.find(process.parent);
                    const bool inGroup = carried.contains(process.group);
                    const bool childOfMember = parent != members_.end() && process.start >= parent->second;
                    const bool adopted = process.parent == self && pid != keeper_.Pid();
                    if (inGroup || childOfMember || adopted) {
                        members_[pid] = process.start;
                        keeper_.Tell(pid, process.start, false);
                        if (groups_.contains(process.group)) carried.insert(process.group);
                        grew = true;
                    }
                }
            }
            for (auto member = members_.begin(); member != members_.end();) {
                const TableEntry& process = table.at(member->first);
                if (process.ended && process.parent == self && !roots_.contains(member->first)) {
                    int status = 0;
                    (void)waitpid(member->first, &status, WNOHANG);
                    member = members_.erase(member);
                } else {
                    ++member;
                }
            }
        }
        return 0;
    }

    std::mutex mutex_;
    std::set<pid_t> roots_;
    std::set<pid_t> groups_;
    std::map<pid_t, uint64_t> members_;  // process id -> start time, which tells a reused id
    std::optional<uint64_t> earliestStart_;
    JobKeeper keeper_;
};

}  // namespace

uint32_t CreateProcessJob(NativeHandle& job) {
    job = nullptr;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return WindowsErrorFromErrno(errno);
    auto* created = new JobObject();
    if (const uint32_t error = created->StartKeeper()) {
        delete created;
        return error;
    }
    job = created;
    return 0;
}

bool AssignProcessToJob(NativeHandle job, NativeHandle process, uint32_t& error) {
    auto* object = HandleAs<JobObject>(job);
    const auto* started = HandleAs<ProcessObject>(process);
    error = object != nullptr && started != nullptr ? object->Assign(*started) : kErrorInvalidHandle;
    return error == 0;
}

uint32_t QueryJobActiveProcesses(NativeHandle job, uint32_t& active) {
    active = 0;
    auto* object = HandleAs<JobObject>(job);
    return object != nullptr ? object->CountActive(active) : kErrorInvalidHandle;
}

bool TerminateJob(NativeHandle job, uint32_t, uint32_t& error) {
    auto* object = HandleAs<JobObject>(job);
    error = object != nullptr ? object->Terminate() : kErrorInvalidHandle;
    return error == 0;
}

}  // namespace qvsky::platform
