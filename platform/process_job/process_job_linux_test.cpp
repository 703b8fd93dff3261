// The job's Linux stand-in: a process that leaves the job's process group with setsid is still
// found through its parent, ended with the group and reaped once it was adopted; the job's
// processes end when its holder is killed, as a kill-on-close job's do; and the gate keeps a
// suspended child from executing its program until the resume.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/process/process_object_linux.h"
#include "platform/process_job/process_job.h"
#include "platform/suspended_process/suspended_process.h"
#include "platform/testing/eventually.h"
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

TEST(ProcessJobLinuxTest, TheJobEndsWithItsKilledHolder) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    const std::string started = folder.Utf8("started");
    test::OwnedHandle holder(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"hold-job", started, "600000"}));
    ASSERT_TRUE(holder);
    // The program the holder started in its job, and the child that program started.
    Known program;
    Known child;
    ASSERT_TRUE(test::Eventually([&] {
        const std::optional<std::string> text = ReadWholeFile(started);
        if (!text || text->empty()) return false;
        program.id = static_cast<uint32_t>(std::stoul(*text));
        std::vector<ProcessEntry> processes;
        if (ListProcesses(processes) != 0) return false;
        for (const ProcessEntry& process : processes) {
            if (process.id == program.id && process.creationTime) program.created = *process.creationTime;
            if (process.parentId == program.id && process.creationTime) {
                child = {process.id, *process.creationTime};
            }
        }
        return program.created != 0 && child.id != 0;
    }));

    ASSERT_EQ(TerminateProcessHandle(holder.get(), 1), 0u);
    ASSERT_TRUE(WaitForProcessExit(holder.get(), kPatienceMs));
    EXPECT_TRUE(test::Eventually([&] { return Gone(program) && Gone(child); }, std::chrono::seconds(1)))
        << "the job's program " << program.id << " or its child " << child.id << " outlived the holder";
    // Whatever is left ends with the test.
    for (const Known& process : {program, child}) {
        if (!Gone(process)) kill(static_cast<pid_t>(process.id), SIGKILL);
    }
}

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
