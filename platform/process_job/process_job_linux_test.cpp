// The job's Linux stand-in: a process that leaves the job's process group with setsid is still
// found through its parent, ended with the group and reaped once it was adopted; and the gate keeps
// a suspended child from executing its program until the resume.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/process/process_object_linux.h"
#include "platform/process_job/process_job.h"
#include "platform/suspended_process/suspended_process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr int kPatienceMs = 60'000;

template <typename Done>
bool Eventually(Done done) {
    for (int waited = 0; waited < kPatienceMs; waited += 10) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::string ExecutableOf(pid_t pid) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
}

pid_t SessionOf(pid_t pid) { return getsid(pid); }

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
    ASSERT_EQ(StartSuspended(shell,
                             {"-c", "sleep 600 & setsid sleep 600 & echo $! > detached; wait"},
                             folder.Utf8(), started),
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

TEST(ProcessJobLinuxTest, TheGateHoldsTheChildBeforeItsProgram) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    ProgramFile shell;
    ASSERT_EQ(shell.Open("/bin/sh"), 0u);
    SuspendedProcess started;
    ASSERT_EQ(StartSuspended(shell, {"-c", "exit 7"}, folder.Utf8(), started), 0u);
    const test::OwnedHandle process(started.process);
    const test::OwnedHandle thread(started.thread);
    // Still this test program, waiting at the gate, in a process group of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t pid = HandleAs<ProcessObject>(started.process)->Pid();
    EXPECT_EQ(ExecutableOf(pid), ExecutableOf(getpid()));
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(WaitForProcess(started.process, 0).outcome, ProcessWaitOutcome::TimedOut);
    uint32_t error = 0;
    ASSERT_TRUE(ResumeSuspended(started.thread, error)) << error;
    EXPECT_EQ(WaitForProcessExit(started.process, kPatienceMs), 7u);
}

}  // namespace
}  // namespace qvsky::platform
