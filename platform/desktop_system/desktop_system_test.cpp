// Contract of the desktop's system on every backend, with the test child: the instance mutex tells
// a creator whether a live handle of it is open, in this process or another, and forgets a holder
// that was ended; the session is the one the service's launcher sees for this process; a previous
// copy is waited for by its id, and an id without a process answers 87.
//
// The foreground right, the restart registration and the administrator check are not run here:
// Wine answers success for the first two and makes every process an administrator, so a pass under
// Wine would prove nothing. The desktop's start-up logic meets them through FakeDesktopSystem.
#include "platform/desktop_system/desktop_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing/test_support.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Only a broken backend makes a wait last this long; the children end in well under a second.
constexpr uint32_t kPatienceMs = 60'000;

class DesktopSystemMutexTest : public testing::Test {
protected:
    // Creates the mutex, checks the answer and keeps the handle until the test ends or Close.
    bool Create(const std::string& name) {
        bool existed = false;
        uint32_t error = 1;
        NativeHandle mutex = SystemDesktop().CreateInstanceMutex(name, existed, error);
        EXPECT_TRUE(mutex != nullptr) << "error " << error;
        EXPECT_EQ(error, 0u);
        handles_.emplace_back(mutex);
        return existed;
    }
    void CloseAll() { handles_.clear(); }

    const std::string name_ = test::UniqueName("QVSkyDesktopSystemTest");

private:
    std::vector<test::OwnedHandle> handles_;
};

TEST_F(DesktopSystemMutexTest, ACreatorLearnsOfEveryOpenHandle) {
    EXPECT_FALSE(Create(name_)) << "the first creator";
    EXPECT_TRUE(Create(name_)) << "a second handle";
    EXPECT_TRUE(Create("Local\\" + name_)) << "the session's namespace is the default one";
    CloseAll();
    EXPECT_FALSE(Create(name_)) << "the mutex ended with its last handle";
}

TEST_F(DesktopSystemMutexTest, AnotherLiveProcessHoldsItUntilItIsEnded) {
    const test::OwnedHandle child(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"keep-mutex", name_, "60000"}));
    ASSERT_TRUE(child);
    // The child creates the mutex soon after its start; a handle of this process in between would
    // make the child the second creator, so each look closes its handle again.
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = Create(name_);
        CloseAll();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "the child's handle is seen";
    ASSERT_EQ(TerminateProcessHandle(child.get(), 1), 0u);
    ASSERT_TRUE(WaitForProcessExit(child.get(), kPatienceMs));
    EXPECT_FALSE(Create(name_)) << "an ended holder keeps nothing";
}

TEST(DesktopSystemTest, TheSessionIsTheOneTheLauncherSees) {
    uint32_t session = 0xFFFFFFFF;
    ASSERT_EQ(SystemDesktop().CurrentSessionId(session), 0u);
    EXPECT_EQ(SystemUserSessions().ProcessSessionId(CurrentProcessId()), session);
}

// The id of a running child of this process, from the process list.
uint32_t ChildId() {
    std::vector<ProcessEntry> processes;
    EXPECT_EQ(ListProcesses(processes), 0u);
    const std::string childName = test::Utf8FromPath(test::PathFromUtf8(QVSKY_TEST_CHILD_NAME).filename());
    for (const ProcessEntry& process : processes) {
        if (process.parentId == CurrentProcessId() && process.executableName.starts_with(childName)) return process.id;
    }
    return 0;
}

TEST(DesktopSystemTest, APreviousCopyIsWaitedForUntilItEnds) {
    IDesktopSystem& system = SystemDesktop();
    const test::OwnedHandle child(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"sleep", "60000"}));
    ASSERT_TRUE(child);
    const uint32_t id = ChildId();
    ASSERT_NE(id, 0u);
    uint32_t error = 1;
    NativeHandle opened = system.OpenProcessForWait(id, error);
    ASSERT_TRUE(opened != nullptr) << "error " << error;
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(system.WaitForProcess(opened, 0).outcome, ProcessWaitOutcome::TimedOut);
    EXPECT_EQ(system.WaitForProcess(opened, 50).outcome, ProcessWaitOutcome::TimedOut);
    ASSERT_EQ(TerminateProcessHandle(child.get(), 1), 0u);
    EXPECT_EQ(system.WaitForProcess(opened, kPatienceMs).outcome, ProcessWaitOutcome::Exited);
    system.CloseObject(opened);
}

struct MissingProcessCase {
    const char* name;
    uint32_t processId;
};

class DesktopSystemMissingProcessTest : public testing::TestWithParam<MissingProcessCase> {};

// Ids that no process has: the idle process's 0, and an odd one far above any that is handed out.
TEST_P(DesktopSystemMissingProcessTest, CannotBeOpenedWithError87) {
    uint32_t error = 0;
    EXPECT_EQ(SystemDesktop().OpenProcessForWait(GetParam().processId, error), nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopSystemMissingProcessTest,
                         testing::Values(MissingProcessCase{"Zero", 0}, MissingProcessCase{"FarAbove", 0x7FFFFFF1}),
                         [](const testing::TestParamInfo<MissingProcessCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qvsky::platform
