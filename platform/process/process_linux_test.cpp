// The Linux stand-in answers for a process that has ended what OpenProcess answers once the last
// handle to it is closed (Wine keeps such a process openable for a while, so this holds here only).
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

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

}  // namespace
}  // namespace qvsky::platform
