// Contract of child processes on every backend, with the test child program: exit codes,
// arguments that need quoting on Windows, and waits that time out.
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include "platform/file/file.h"
#include "platform/file_names/file_names.h"
#include "platform/win_error.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Only a broken backend makes a wait last this long; the children end in well under a second.
constexpr uint32_t kPatienceMs = 60'000;

struct ExitCase {
    const char* name;
    uint32_t code;  // at most 255: a Linux exit status holds 8 bits
};

class ProcessExitCodeTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExitCodeTest, IsTheChildsExitCode) {
    const test::OwnedHandle child(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"exit", std::to_string(GetParam().code)}));
    ASSERT_TRUE(child);
    EXPECT_EQ(WaitForProcessExit(child.get(), kPatienceMs), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessExitCodeTest,
                         testing::Values(ExitCase{"Zero", 0}, ExitCase{"Seven", 7}, ExitCase{"Largest", 255}),
                         [](const testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.name); });

TEST(ProcessTest, ArgumentsArriveUnchanged) {
    const test::TempFolder folder;
    const std::string file = folder.Utf8("arguments");
    // What a Windows command line must quote or escape: spaces, tabs, quotes, trailing
    // backslashes, backslashes before a quote, and the empty argument.
    const std::vector<std::string> sent = {
        "plain", "two words", "", "\"quoted\"", "trailing\\", "C:\\Program Files\\", "back\\\"slash", "\ttab"};
    std::vector<std::string> arguments = {"write-args", file};
    arguments.insert(arguments.end(), sent.begin(), sent.end());

    const test::OwnedHandle child(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), arguments));
    ASSERT_TRUE(child);
    ASSERT_EQ(WaitForProcessExit(child.get(), kPatienceMs), 0u);
    std::string expected;
    for (const std::string& argument : sent) expected += argument + '\0';
    EXPECT_EQ(ReadWholeFile(file), expected);
}

TEST(ProcessTest, WaitTimesOutWhileTheChildRuns) {
    // The child cannot end before its 500 ms sleep, so both short waits must time out.
    const test::OwnedHandle child(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"sleep", "500"}));
    ASSERT_TRUE(child);
    EXPECT_EQ(WaitForProcessExit(child.get(), 0), std::nullopt);
    EXPECT_EQ(WaitForProcessExit(child.get(), 100), std::nullopt);
    EXPECT_EQ(WaitForProcessExit(child.get(), kPatienceMs), 0u);
    EXPECT_EQ(WaitForProcessExit(child.get(), 0), 0u) << "an ended child keeps its exit code";
}

TEST(ProcessTest, AMissingProgramDoesNotStart) {
    EXPECT_EQ(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME) + "-missing", {}), nullptr);
}

}  // namespace
}  // namespace qvsky::platform

namespace qvsky::platform {
namespace {

// A child of this process that sleeps, with its entry in the process list.
class RunningChildTest : public testing::Test {
protected:
    void SetUp() override {
        child.reset(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"sleep", "60000"}));
        ASSERT_TRUE(child);
        std::vector<ProcessEntry> processes;
        ASSERT_EQ(ListProcesses(processes), 0u);
        const std::string childName = test::Utf8FromPath(test::PathFromUtf8(QVSKY_TEST_CHILD_NAME).filename());
        for (const ProcessEntry& process : processes) {
            if (process.id == CurrentProcessId()) self = process;
            if (process.parentId == CurrentProcessId() && process.executableName.starts_with(childName))
                entry = process;
        }
        ASSERT_NE(entry.id, 0u) << "the child is listed under this process";
    }

    void TearDown() override {
        if (!child) return;
        TerminateProcessHandle(child.get(), 1);
        WaitForProcessExit(child.get(), kPatienceMs);
    }

    test::OwnedHandle child;
    ProcessEntry self;
    ProcessEntry entry;
};

TEST_F(RunningChildTest, IsListedWithItsNameImageSessionAndCreationTime) {
    EXPECT_EQ(self.executableName, test::Utf8FromPath(test::PathFromUtf8(ProgramFilePath()).filename()));
    const std::optional<std::string> image = ProcessImagePath(entry.id);
    ASSERT_TRUE(image);
    EXPECT_EQ(test::PathFromUtf8(*image).filename(), test::PathFromUtf8(entry.executableName));
    EXPECT_EQ(test::PathFromUtf8(*image).parent_path(), test::PathFromUtf8(ProgramFilePath()).parent_path());
    EXPECT_EQ(ProcessSessionId(entry.id), ProcessSessionId(CurrentProcessId()));
    ASSERT_TRUE(self.creationTime && entry.creationTime);
    EXPECT_LE(*self.creationTime, *entry.creationTime) << "a parent is created before its child";
}

TEST_F(RunningChildTest, AnOpenedProcessCanBeEndedAndWaitedFor) {
    uint32_t error = 1;
    const test::OwnedHandle opened(OpenProcessForTermination(entry.id, error));
    ASSERT_TRUE(opened);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(WaitForProcess(opened.get(), 0).outcome, ProcessWaitOutcome::TimedOut);
    EXPECT_EQ(TerminateProcessHandle(opened.get(), 7), 0u);
    EXPECT_EQ(WaitForProcess(opened.get(), kPatienceMs).outcome, ProcessWaitOutcome::Exited);
    EXPECT_TRUE(WaitForProcessExit(child.get(), kPatienceMs)) << "the starter sees the end too";
}

TEST_F(RunningChildTest, AnOpenedProcessTellsItsCreationTimeAndImage) {
    uint32_t error = 1;
    const test::OwnedHandle opened(OpenProcessForQuery(entry.id, false, error));
    ASSERT_TRUE(opened);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ProcessIdOf(opened.get()), entry.id);
    EXPECT_EQ(ProcessIdOf(child.get()), entry.id);
    EXPECT_EQ(ProcessCreationTime(opened.get()), entry.creationTime) << "the same time as the listing's";
    EXPECT_EQ(OpenedProcessImagePath(opened.get()), ProcessImagePath(entry.id));
    ASSERT_TRUE(entry.creationTime);
    EXPECT_NE(*entry.creationTime, 0u);
    // On Windows a time since 1601: after 2020-01-01 (132223104000000000). Linux gives no time but the
    // start since boot with the boot's tag (process_linux_test.cpp).
    if (PathSeparator() == '\\') {
        EXPECT_GT(*entry.creationTime, 132'223'104'000'000'000u);
    }
}

TEST_F(RunningChildTest, AnEndedProcessReportsANonZeroCode) {
    uint32_t error = 1;
    const test::OwnedHandle opened(OpenProcessForQuery(entry.id, true, error));
    ASSERT_TRUE(opened);
    ASSERT_EQ(TerminateProcessHandle(opened.get(), 1460), 0u);
    const std::optional<uint32_t> code = WaitForProcessExit(child.get(), kPatienceMs);
    ASSERT_TRUE(code);
    // Windows keeps the code given; a Linux kill carries none, and the end by SIGKILL reports 128 + 9.
    EXPECT_EQ(*code, PathSeparator() == '\\' ? 1460u : 137u);
    child.reset();
}

}  // namespace
}  // namespace qvsky::platform
