// The Linux stand-in answers for a process that has ended what OpenProcess answers once the last
// handle to it is closed (Wine keeps such a process openable for a while, so this holds here only),
// reads a process's files in /proc whole or not at all, and gives a process a creation time that
// follows its boot, not the wall clock (read from a process table of the test's making).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process/proc_stat_linux.h"
#include "platform/process/process.h"
#include "platform/testing/made_proc_table_linux.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

constexpr char kBootId[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct BootCase {
    std::string name;
    int64_t bootTimeMoves;  // seconds, as a step of the wall clock moves the kernel's boot time
    std::string bootId;
    bool sameProcess;  // the creation time read again still names the process read before
};

void PrintTo(const BootCase& param, std::ostream* out) { *out << param.name; }

class CreationTimeTest : public testing::TestWithParam<BootCase> {};

// A process's creation time names it within its boot whatever the wall clock does, and never a
// process of another boot that got the same id and start.
TEST_P(CreationTimeTest, FollowsTheBootNotTheWallClock) {
    test::OwnedHandle child(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"sleep", "60000"}));
    ASSERT_TRUE(child);
    const uint32_t id = ProcessIdOf(child.get());
    constexpr uint64_t kBootTime = 1'700'000'000;
    test::MadeProcTable table(id);
    table.SetBoot(kBootTime, kBootId);
    uint32_t error = 0;
    const test::OwnedHandle opened(OpenProcessForQuery(id, false, error));
    ASSERT_TRUE(opened) << error;
    const std::optional<uint64_t> before = ProcessCreationTime(opened.get());
    ASSERT_TRUE(before);
    table.SetBoot(kBootTime + GetParam().bootTimeMoves, GetParam().bootId);
    const std::optional<uint64_t> after = ProcessCreationTime(opened.get());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after == *before, GetParam().sameProcess);
    std::vector<ProcessEntry> processes;
    ASSERT_EQ(ListProcesses(processes), 0u);
    ASSERT_EQ(processes.size(), 1u) << "the table of the test's making";
    EXPECT_EQ(processes[0].creationTime, after) << "the listing reads it alike";
    TerminateProcessHandle(child.get(), 1);
    WaitForProcessExit(child.get(), 60'000);
}

INSTANTIATE_TEST_SUITE_P(Boots, CreationTimeTest,
                         testing::Values(BootCase{"ClockStepsASecondForward", 1, kBootId, true},
                                         BootCase{"ClockStepsASecondBack", -1, kBootId, true},
                                         BootCase{"ClockStepsADay", 86'400, kBootId, true},
                                         BootCase{"AnotherBoot", 0, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1", false}),
                         [](const testing::TestParamInfo<BootCase>& param) { return param.param.name; });

TEST(ProcessLinuxTest, AProcessThatIsGoneCannotBeOpened) {
    test::OwnedHandle child(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"exit", "0"}));
    ASSERT_TRUE(child);
    std::vector<ProcessEntry> processes;
    ASSERT_EQ(ListProcesses(processes), 0u);
    uint32_t childId = 0;
    for (const ProcessEntry& process : processes) {
        if (process.parentId == CurrentProcessId()) childId = process.id;
    }
    ASSERT_NE(childId, 0u);
    ASSERT_EQ(WaitForProcessExit(child.get(), 60'000), 0u);
    child.reset();
    uint32_t error = 0;
    EXPECT_EQ(OpenProcessForTermination(childId, error), nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
    error = 0;
    EXPECT_EQ(OpenProcessForWait(childId, error), nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
    uint32_t session = 0;
    EXPECT_EQ(ProcessSessionId(childId, session), kErrorInvalidParameter);
    EXPECT_EQ(ProcessImagePath(childId), std::nullopt);
}

// The process table is read while its processes come and go: a file of a process that is gone is no
// text (an exception out of a stream's buffer here ended a monitor that was reading its job).
TEST(ProcessLinuxTest, AFileOfAProcessReadsWholeOrNotAtAll) {
    const std::optional<std::string> own = ReadProcessFile(getpid(), "stat");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->rfind(std::to_string(getpid()) + " (", 0), 0u) << *own;
    EXPECT_GE(StatFieldsAfterName(*own).size(), 20u);

    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(ReadProcessFile(child, "stat"), std::nullopt);
}

}  // namespace
}  // namespace qvsky::platform
