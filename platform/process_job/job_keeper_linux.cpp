// The job's keeper. Everything the forked keeper runs is async-signal-safe (the holder may have
// threads, whose locks the fork copies held): plain system calls on fixed buffers and the table made
// before the fork.
#include "platform/process_job/job_keeper_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "platform/file/errno_linux.h"
#include "platform/process/proc_stat_linux.h"

namespace qvsky::platform {
namespace {

// The processes a keeper can know of; a job of the update's setup program holds a handful.
constexpr size_t kCapacity = 4096;
// Freezing finds what was started meanwhile; a process can fork only so often before it is frozen.
constexpr int kFreezeRounds = 64;

using Member = JobKeeper::Member;

// Calls `visit` with the id and the stat line of every process of the table.
template <typename Visit>
void EachProcess(Visit visit) {
    const int table = open(ProcTableRoot(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table < 0) return;
    alignas(8) char entries[8192];
    for (;;) {
        const long size = syscall(SYS_getdents64, table, entries, sizeof entries);
        if (size <= 0) break;
        for (long at = 0; at < size;) {
            // The kernel's linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short recordLength = 0;
            __builtin_memcpy(&recordLength, entries + at + 16, sizeof recordLength);
            const char* name = entries + at + 19;
            int32_t pid = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9')
                    number = false;
                else
                    pid = pid * 10 + (*c - '0');
            }
            ProcStatLine line;
            if (number && ReadProcessStatLine(pid, line)) visit(pid, line);
            at += recordLength;
        }
    }
    close(table);
}

Member* Find(Member* table, size_t count, int32_t pid) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].pid == pid) return &table[i];
    }
    return nullptr;
}

// A group the job holds counts only while a member frozen in it carries it: once the job's group
// has emptied, its number may name a group that formed anew (a user's shell's), and a frozen member
// keeps the number from being handed out again.
bool InCarriedGroup(const Member* table, size_t count, int32_t group) {
    bool held = false;
    bool carried = false;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].leadsGroup != 0 && table[i].pid == group) held = true;
        if (table[i].frozen != 0 && table[i].group == group) carried = true;
    }
    return held && carried;
}

// Freezes every process of the job it finds, round after round until a round finds none new, then
// ends them all.
[[noreturn]] void EndJob(Member* table, size_t count) {
    const int32_t self = static_cast<int32_t>(getpid());
    for (int round = 0; round < kFreezeRounds; ++round) {
        bool grew = false;
        EachProcess([&](int32_t pid, const ProcStatLine& line) {
            if (line.ended || pid == self) return;
            Member* member = Find(table, count, pid);
            // An id the job was told of now names another process: that one is no member.
            if (member != nullptr && member->start != line.start) return;
            if (member == nullptr) {
                const Member* parent = Find(table, count, line.parent);
                const bool childOfMember = parent != nullptr && parent->frozen != 0 && parent->start <= line.start;
                if (!childOfMember && !InCarriedGroup(table, count, line.group)) return;
                if (count == kCapacity) return;
                member = &table[count++];
                *member = {pid, 0, line.start, 0, 0};
            }
            if (member->frozen != 0) return;
            kill(pid, SIGSTOP);
            member->frozen = 1;
            member->group = line.group;
            grew = true;
        });
        if (!grew) break;
    }
    // Each by its id, frozen and found with its start just now: a group id alone may name a group
    // that formed anew once the job's was gone.
    for (size_t i = 0; i < count; ++i) {
        if (table[i].frozen != 0) kill(table[i].pid, SIGKILL);
    }
    _exit(0);
}

// The keeper: takes in what the holder tells it until the holder's end closes, then ends the job.
[[noreturn]] void Keep(int reader, int holderEnd, Member* table) {
    // The fork's copy of the holder's end goes first and by itself: were it left to close_range,
    // a kernel or a filter that refuses that call would leave the keeper holding open the very end
    // whose close it waits for.
    close(holderEnd);
    // Out of the holder's group, so that an end of that group does not take the keeper along, and
    // nothing of the holder's held open: the keeper may outlive it.
    setpgid(0, 0);
    if (reader != 0) {
        dup2(reader, 0);
        reader = 0;
    }
    syscall(SYS_close_range, 1U, ~0U, 0);
    size_t count = 0;
    for (;;) {
        Member told;
        const ssize_t got = recv(reader, &told, sizeof told, 0);
        if (got < 0 && errno == EINTR) continue;
        // One record a message; nothing (the holder's end closed) or an error ends the keeping.
        if (got != static_cast<ssize_t>(sizeof told)) break;
        if (count < kCapacity && Find(table, count, told.pid) == nullptr) table[count++] = told;
    }
    EndJob(table, count);
}

}  // namespace

JobKeeper::~JobKeeper() {
    if (writer_ >= 0) close(writer_);
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

uint32_t JobKeeper::Start() {
    // A socket rather than a pipe: a keeper that is gone answers a write with an error, not a signal.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return WindowsErrorFromErrno(errno);
    table_.assign(kCapacity, Member{});
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        return WindowsErrorFromErrno(error);
    }
    if (pid == 0) Keep(ends[0], ends[1], table_.data());
    close(ends[0]);
    writer_ = ends[1];
    pid_ = pid;
    return 0;
}

void JobKeeper::Tell(pid_t pid, uint64_t start, bool leadsGroup) {
    if (writer_ < 0) return;
    const Member told{static_cast<int32_t>(pid), leadsGroup ? 1 : 0, start, 0, 0};
    while (send(writer_, &told, sizeof told, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace qvsky::platform
