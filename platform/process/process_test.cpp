// Contract of child processes on every backend, with the test child program: exit codes,
// arguments that need quoting on Windows, and waits that time out.
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include "platform/file/file.h"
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
