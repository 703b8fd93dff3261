// Contract of suspended starts and jobs on every backend, with the test child program: nothing runs
// before the resume, a process ended before it never runs, and a job counts and ends a started
// program together with the child it leaves behind.
#include "platform/suspended_process/suspended_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/process_job/process_job.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Upper bound for waits and polls, in milliseconds; they end sooner once their condition holds.
constexpr uint32_t kPatienceMs = 60'000;

// Polls done until it returns true or the patience runs out.
bool Eventually(const std::function<bool()>& done) {
    return test::Eventually(done, std::chrono::milliseconds(kPatienceMs));
}

// The child program, held; beside the test program, where a start from a held file may run it.
struct HeldChild {
    // A failed open is reported here and the test goes on, with StartSuspended then refusing the
    // closed program.
    HeldChild() { EXPECT_EQ(program.Open(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME)), 0u); }
    ProgramFile program;
};

// Closes whatever handles a start filled in, also when an assertion ends the test early; unset
// handles are skipped.
struct Started {
    ~Started() {
        if (IsUsableHandle(process.thread)) CloseNativeHandle(process.thread);
        if (IsUsableHandle(process.process)) CloseNativeHandle(process.process);
    }
    SuspendedProcess process;
};

// A failed query counts as a test failure, and 0 is returned.
uint32_t ActiveProcesses(NativeHandle job) {
    uint32_t active = 0;
    EXPECT_EQ(QueryJobActiveProcesses(job, active), 0u);
    return active;
}

TEST(SuspendedProcessTest, RunsOnlyOnceResumedInItsWorkingDirectory) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    HeldChild child;
    Started started;
    ASSERT_EQ(
        StartSuspended(child.program, {"write-args", "arguments", "one", "two words"}, folder.Utf8(), started.process),
        0u);
    // Gives an unresumed child time to run if it wrongly could; the missing file and the zero-time
    // wait then show it has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ReadWholeFile(folder.Utf8("arguments")).has_value()) << "ran before its resume";
    EXPECT_EQ(WaitForProcess(started.process.process, 0).outcome, ProcessWaitOutcome::TimedOut);
    uint32_t error = 0;
    ASSERT_TRUE(ResumeSuspended(started.process.thread, error)) << error;
    EXPECT_EQ(WaitForProcessExit(started.process.process, kPatienceMs), 0u);
    // The arguments after the file name, each ended by a NUL: "one" and "two words" make 14 bytes,
    // so the space stays inside one argument.
    EXPECT_EQ(ReadWholeFile(folder.Utf8("arguments")).value_or(""), std::string("one\0two words\0", 14));
}

TEST(SuspendedProcessTest, EndedBeforeItsResumeNeverRuns) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    HeldChild child;
    Started started;
    ASSERT_EQ(StartSuspended(child.program, {"write-args", "arguments", "x"}, folder.Utf8(), started.process), 0u);
    // Ended with code 1223 before its resume; on Linux its gate then closes unopened and the child
    // exits without running.
    EXPECT_EQ(TerminateProcessHandle(started.process.process, 1223), 0u);
    EXPECT_EQ(WaitForProcess(started.process.process, kPatienceMs).outcome, ProcessWaitOutcome::Exited);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ReadWholeFile(folder.Utf8("arguments")).has_value());
}

// A ProgramFile that was never opened is refused with 6, and the started handles stay null.
TEST(SuspendedProcessTest, AClosedProgramIsNotStarted) {
    ProgramFile closed;
    SuspendedProcess started;
    EXPECT_EQ(StartSuspended(closed, {}, ".", started), kErrorInvalidHandle);
    EXPECT_EQ(started.process, nullptr);
}

TEST(ProcessJobTest, CountsAndEndsTheProgramAndTheChildItLeaves) {
    const test::TempFolder folder{test::FolderOfThisProgram()};
    HeldChild child;
    NativeHandle job = nullptr;
    ASSERT_EQ(CreateProcessJob(job), 0u);
    const test::OwnedHandle ownedJob(job);
    Started started;
    ASSERT_EQ(StartSuspended(child.program, {"leave-child", "600000"}, folder.Utf8(), started.process), 0u);
    uint32_t error = 0;
    // Assigned before the resume, so the child the program leaves behind is in the job as well.
    ASSERT_TRUE(AssignProcessToJob(job, started.process.process, error)) << error;
    ASSERT_TRUE(ResumeSuspended(started.process.thread, error)) << error;
    EXPECT_EQ(WaitForProcessExit(started.process.process, kPatienceMs), 0u);
    // The program has ended; the child it started is still in the job.
    EXPECT_TRUE(Eventually([&] { return ActiveProcesses(job) == 1; }));
    // Ending the job ends the child left behind, and the count then falls to 0.
    ASSERT_TRUE(TerminateJob(job, 42, error)) << error;
    EXPECT_TRUE(Eventually([&] { return ActiveProcesses(job) == 0; }));
}

// Terminating a job with no processes still succeeds.
TEST(ProcessJobTest, AnEmptyJobCountsNothing) {
    NativeHandle job = nullptr;
    ASSERT_EQ(CreateProcessJob(job), 0u);
    const test::OwnedHandle ownedJob(job);
    EXPECT_EQ(ActiveProcesses(job), 0u);
    uint32_t error = 0;
    EXPECT_TRUE(TerminateJob(job, 1, error)) << error;
}

}  // namespace
}  // namespace qvsky::platform
