// The job's Linux stand-in: a process that leaves the job's process group with setsid is still
// found through its parent, ended with the group and reaped once it was adopted; a process that
// carries the number of a group the job held is one of the job only while a member still carries
// that group; the job's processes end when its holder is killed, as a kill-on-close job's do, also
// where close_range is missing; and the gate keeps a suspended child from executing its program
// until the resume.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/process/proc_stat_linux.h"
#include "platform/process/process.h"
#include "platform/process/process_object_linux.h"
#include "platform/process_job/process_job.h"
#include "platform/suspended_process/suspended_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/made_proc_table_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr int kPatienceMs = 60'000;

bool Eventually(const std::function<bool()>& done) {
    return test::Eventually(done, std::chrono::milliseconds(kPatienceMs));
}

std::string ExecutableOf(pid_t pid) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
}

pid_t SessionOf(pid_t pid) { return getsid(pid); }

// The state letter of /proc/PID/stat ('S' while it waits), or 0 when it cannot be read.
char StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '\0';
}

TEST(ProcessJobLinuxTest, EndsTheGroupAndADescendantThatLeftIt) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    ProgramFile shell;
    ASSERT_EQ(shell.Open("/bin/sh"), 0u);
    NativeHandle job = nullptr;
    ASSERT_EQ(CreateProcessJob(job), 0u);
    const test::OwnedHandle ownedJob(job);
    SuspendedProcess started;
    // One sleeper stays in the group, one leaves it (and the session) with setsid; the shell waits
    // for both.
    ASSERT_EQ(StartSuspended(shell, {"-c", "sleep 600 & setsid sleep 600 & echo $! > detached; wait"}, folder.Utf8(),
                             started),
              0u);
    const test::OwnedHandle process(started.process);
    const test::OwnedHandle thread(started.thread);
    uint32_t error = 0;
    ASSERT_TRUE(AssignProcessToJob(job, started.process, error)) << error;
    ASSERT_TRUE(ResumeSuspended(started.thread, error)) << error;

    pid_t detached = 0;
    ASSERT_TRUE(Eventually([&] {
        std::ifstream in(folder.Utf8("detached"));
        return static_cast<bool>(in >> detached) && ExecutableOf(detached).find("sleep") != std::string::npos &&
               SessionOf(detached) == detached;
    }));
    uint32_t active = 0;
    ASSERT_TRUE(Eventually([&] { return QueryJobActiveProcesses(job, active) == 0 && active == 3; })) << active;

    ASSERT_TRUE(TerminateJob(job, 1, error)) << error;
    EXPECT_TRUE(Eventually([&] { return QueryJobActiveProcesses(job, active) == 0 && active == 0; })) << active;
    EXPECT_EQ(WaitForProcess(started.process, kPatienceMs).outcome, ProcessWaitOutcome::Exited);
    // Adopted by this process and reaped by the job: the id names no process any more.
    EXPECT_TRUE(Eventually([&] { return kill(detached, 0) != 0 && errno == ESRCH; }));
}

// The first child of `parent` found in the system's process table (not a table a test made), or 0.
pid_t ChildOf(pid_t parent) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        pid_t pid = 0;
        ProcStatLine line;
        std::ifstream in(entry.path() / "stat");
        std::string text;
        std::getline(in, text);
        if (ParseDecimal(entry.path().filename().string(), pid) && ParseStatLine(text, line) && line.parent == parent) {
            return pid;
        }
    }
    return 0;
}

// It runs the test child's sleep mode (not the program that forked it) and waits in it.
bool AsleepInSleepMode(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return commandLine.find(std::string("\0sleep\0", 7)) != std::string::npos && StateOf(pid) == 'S';
}

struct GroupCase {
    std::string name;
    bool memberStays;  // the job's process still runs, in its group, when the other process comes
    uint32_t active;   // the job's processes counted then
    bool otherEnds;    // the other process ends with the job
};

void PrintTo(const GroupCase& param, std::ostream* out) { *out << param.name; }

class JobGroupTest : public testing::TestWithParam<GroupCase> {};

// A process group's number is handed out again once the group has emptied, to a user's shell for
// instance: a process with that number is the job's only while a member of the job carries it. The
// other process is no descendant of the job's (a grandchild of this program, its parent left out of
// the table), and only the table says it is in the group, so its group field alone decides.
TEST_P(JobGroupTest, AGroupCountsOnlyWhileAMemberCarriesIt) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    // Made before the job: its keeper reads the table that was set at its fork.
    test::MadeProcTable table;
    NativeHandle job = nullptr;
    ASSERT_EQ(CreateProcessJob(job), 0u);
    test::OwnedHandle ownedJob(job);
    ProgramFile child;
    ASSERT_EQ(child.Open(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME)), 0u);
    SuspendedProcess started;
    const std::vector<std::string> arguments =
        GetParam().memberStays ? std::vector<std::string>{"sleep", "60000"} : std::vector<std::string>{"exit", "0"};
    ASSERT_EQ(StartSuspended(child, arguments, folder.Utf8(), started), 0u);
    const test::OwnedHandle process(started.process);
    const test::OwnedHandle thread(started.thread);
    const pid_t member = HandleAs<ProcessObject>(started.process)->Pid();
    table.Copy(member);
    uint32_t error = 0;
    ASSERT_TRUE(AssignProcessToJob(job, started.process, error)) << error;
    ASSERT_TRUE(ResumeSuspended(started.thread, error)) << error;
    if (!GetParam().memberStays) {
        ASSERT_EQ(WaitForProcessExit(started.process, kPatienceMs), 0u);
        table.Copy(member);
    }

    const test::OwnedHandle parent(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"with-child", "60000"}));
    ASSERT_TRUE(parent);
    pid_t other = 0;
    ASSERT_TRUE(Eventually([&] {
        other = ChildOf(static_cast<pid_t>(ProcessIdOf(parent.get())));
        return other != 0 && AsleepInSleepMode(other);
    }));
    table.Copy(static_cast<uint32_t>(other), member);

    uint32_t active = 0;
    EXPECT_EQ(QueryJobActiveProcesses(job, active), 0u);
    EXPECT_EQ(active, GetParam().active);
    // The close ends the job: here and in its keeper, which is reaped before the close returns.
    ownedJob.reset();
    if (GetParam().otherEnds) {
        EXPECT_TRUE(Eventually([&] { return StateOf(other) == 'Z'; })) << StateOf(other);
    } else {
        // Still asleep: neither frozen nor killed (either would have woken it).
        EXPECT_EQ(StateOf(other), 'S');
    }

    kill(other, SIGKILL);
    TerminateProcessHandle(parent.get(), 1);
    WaitForProcessExit(parent.get(), kPatienceMs);
    // Its parent gone, it came to this program, a subreaper since the job was made.
    waitpid(other, nullptr, 0);
    TerminateProcessHandle(started.process, 1);
    WaitForProcessExit(started.process, kPatienceMs);
}

INSTANTIATE_TEST_SUITE_P(Groups, JobGroupTest,
                         testing::Values(GroupCase{"AMemberCarriesTheGroup", true, 2, true},
                                         GroupCase{"TheGroupHasEmptied", false, 0, false}),
                         [](const testing::TestParamInfo<GroupCase>& param) { return param.param.name; });

// A process of the table, known by its id and creation time.
struct Known {
    uint32_t id = 0;
    uint64_t created = 0;
};

// It has ended (also when it waits to be reaped), or its id names another process by now.
bool Gone(const Known& process) {
    uint32_t error = 0;
    const test::OwnedHandle opened(OpenProcessForQuery(process.id, false, error));
    if (!opened) return true;
    return ProcessCreationTime(opened.get()) != process.created ||
           WaitForProcess(opened.get(), 0).outcome == ProcessWaitOutcome::Exited;
}

// Starts the test child with `arguments` as a child of this program; its id, or -1. With
// `withoutCloseRange`, a filter answers close_range without flags (the keeper's call) with ENOSYS,
// as a kernel without the call does, and the filter holds in every process the child starts; the
// suspended start's call, which marks descriptors close-on-exec, still goes through, so that the
// child can start a program.
pid_t StartChild(const std::vector<std::string>& arguments, bool withoutCloseRange) {
    std::string program = test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME);
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv{program.data()};
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The call's number is the same on every architecture; its flags are the third argument.
    constexpr uint32_t kFlagsLowWord =
        offsetof(seccomp_data, args) + 2 * sizeof(uint64_t) + (std::endian::native == std::endian::little ? 0 : 4);
    sock_filter noCloseRange[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLowWord),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(noCloseRange)), noCloseRange};
    // Only async-signal-safe calls after the fork: this program may have threads.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (withoutCloseRange &&
        (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)) {
        _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
}

struct HolderCase {
    std::string name;
    bool withoutCloseRange;
};

void PrintTo(const HolderCase& param, std::ostream* out) { *out << param.name; }

class KilledHolderTest : public testing::TestWithParam<HolderCase> {};

TEST_P(KilledHolderTest, TheJobEndsWithItsKilledHolder) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    const std::string started = folder.Utf8("started");
    const pid_t holder = StartChild({"hold-job", started, "600000"}, GetParam().withoutCloseRange);
    ASSERT_GT(holder, 0);
    // The program the holder started in its job, the child that program started, and the job's
    // keeper (the holder's other child).
    Known program;
    Known child;
    Known keeper;
    ASSERT_TRUE(test::Eventually([&] {
        const std::optional<std::string> text = ReadWholeFile(started);
        if (!text || text->empty()) return false;
        program.id = static_cast<uint32_t>(std::stoul(*text));
        std::vector<ProcessEntry> processes;
        if (ListProcesses(processes) != 0) return false;
        for (const ProcessEntry& process : processes) {
            if (!process.creationTime) continue;
            if (process.id == program.id) program.created = *process.creationTime;
            if (process.parentId == program.id) child = {process.id, *process.creationTime};
            if (process.parentId == static_cast<uint32_t>(holder) && process.id != program.id) {
                keeper = {process.id, *process.creationTime};
            }
        }
        return program.created != 0 && child.id != 0 && keeper.id != 0;
    }));

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(test::Eventually([&] { return Gone(program) && Gone(child) && Gone(keeper); }, std::chrono::seconds(1)))
        << "the job's program " << program.id << ", its child " << child.id << " or the keeper " << keeper.id
        << " outlived the holder";
    // Whatever is left ends with the test; what came to this program, a subreaper when an earlier
    // test made a job, is reaped.
    for (const Known& process : {program, child, keeper}) {
        if (!Gone(process)) kill(static_cast<pid_t>(process.id), SIGKILL);
        waitpid(static_cast<pid_t>(process.id), nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, KilledHolderTest,
                         testing::Values(HolderCase{"CloseRangeWorks", false}, HolderCase{"CloseRangeIsMissing", true}),
                         [](const testing::TestParamInfo<HolderCase>& param) { return param.param.name; });

TEST(ProcessJobLinuxTest, TheGateHoldsTheChildBeforeItsProgram) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    ProgramFile shell;
    ASSERT_EQ(shell.Open("/bin/sh"), 0u);
    SuspendedProcess started;
    ASSERT_EQ(StartSuspended(shell, {"-c", "exit 7"}, folder.Utf8(), started), 0u);
    const test::OwnedHandle process(started.process);
    const test::OwnedHandle thread(started.thread);
    // Still this test program, waiting at the gate, in a process group of its own.
    const pid_t pid = HandleAs<ProcessObject>(started.process)->Pid();
    ASSERT_TRUE(Eventually([&] { return StateOf(pid) == 'S'; }));
    EXPECT_EQ(ExecutableOf(pid), ExecutableOf(getpid()));
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(WaitForProcess(started.process, 0).outcome, ProcessWaitOutcome::TimedOut);
    uint32_t error = 0;
    ASSERT_TRUE(ResumeSuspended(started.thread, error)) << error;
    EXPECT_EQ(WaitForProcessExit(started.process, kPatienceMs), 7u);
}

}  // namespace
}  // namespace qvsky::platform
