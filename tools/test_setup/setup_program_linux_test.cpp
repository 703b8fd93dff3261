// QVSkyTestSetup as a process, without a service manager: the release file it packs, what it refuses
// to pack, and what a run does before it needs the services: no payload, a bad plan or payload, and
// the plan's fail, exit, hang and linger at the first step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/entry/entry_translation_linux.h"
#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::test_setup {
namespace {

namespace fs = std::filesystem;
using platform::test::OwnedHandle;
using platform::test::PathFromUtf8;
using service::test::ReadBytes;
using service::test::WriteBytes;

// A one-minute bound on every wait, so a program that never ends fails the test instead of
// blocking it.
constexpr uint32_t kPatienceMs = 60'000;

// The tables give error numbers; this converts one into the exit status a process reports, so
// expectations compare with what WaitForProcessExit answers.
uint32_t Status(uint32_t errorNumber) {
    return static_cast<uint32_t>(platform::ExitStatusFromErrorNumber(errorNumber));
}

class SetupProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No service manager answers here: the first step's queries fail at once.
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        fs::create_directories(PathFromUtf8(folder_.Utf8("run")));
        // Sources for put entries, named SERVICE and DATA in the pack table.
        WriteBytes(folder_.Utf8("service"), "service program");
        WriteBytes(folder_.Utf8("data"), "data");
    }
    // Drops the variable so later tests in the same process do not inherit this fixture's folder.
    void TearDown() override { unsetenv("QVSKY_RUNTIME_DIR"); }

    // Starts `program` with `arguments`, its error stream into the file "stderr".
    OwnedHandle Start(const std::string& program, const std::string& arguments) {
        // The shell performs the error-stream redirection; exec makes it replace itself, so the
        // handle waited on or terminated belongs to the program itself.
        return OwnedHandle(platform::StartProcess(
            "/bin/sh", {"-c", "exec " + program + " " + arguments + " 2>" + folder_.Utf8("stderr")}));
    }

    uint32_t Run(const std::string& program, const std::string& arguments) {
        const OwnedHandle process = Start(program, arguments);
        EXPECT_TRUE(process);
        // A run that does not end within the patience, or cannot be waited for, reads as
        // 0xFFFFFFFF, which no table expects.
        return platform::WaitForProcessExit(process.get(), kPatienceMs).value_or(0xFFFFFFFF);
    }

    std::string ErrorText() { return ReadBytes(folder_.Utf8("stderr")); }

    // A release with `plan`, carrying a service program and a data file.
    std::string Release(const std::string& plan) {
        WriteBytes(folder_.Utf8("plan"), plan);
        const std::string release = folder_.Utf8("release");
        // Packs the plan with QVSkyAPI as the service program, a nested data file and a delete; a
        // failing pack shows the program's error text.
        EXPECT_EQ(Run(QVSKY_TEST_SETUP_PROGRAM, "--pack " + release + " " + folder_.Utf8("plan") +
                                                    " put:QVSkyAPI=" + folder_.Utf8("service") +
                                                    " put:sub/data=" + folder_.Utf8("data") + " delete:old"),
                  0u)
            << ErrorText();
        return release;
    }

    // Polls the error file up to 500 times at 20 ms, about ten seconds, for text written by a
    // program still running.
    bool AwaitErrorText(const std::string& part) {
        for (int i = 0; i < 500; ++i) {
            if (ErrorText().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    platform::test::TempFolder folder_;
};

struct PackCase {
    const char* name;
    const char* arguments;  // after "--pack OUTPUT"; SERVICE, DATA and PLAN name the test's files
    uint32_t exitCode;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const PackCase& c, std::ostream* out) { *out << c.name; }

// A "-" plan argument packs successfully in EmptyPlan; the refusing cases use it so that only the
// entry under test differs from a good pack.
const PackCase kPackCases[] = {
    {"Carried", "PLAN put:QVSkyAPI=SERVICE put:a/b=DATA delete:c", 0},
    {"EmptyPlan", "- put:QVSkyAPI=SERVICE", 0},
    {"NoPlanArgument", "", 87},
    {"NoServiceProgram", "- put:a=DATA", 87},
    {"ServiceProgramOnlyDeleted", "- delete:QVSkyAPI", 87},
    {"PathAboveTheInstallation", "- put:QVSkyAPI=SERVICE put:../a=DATA", 87},
    {"AbsolutePath", "- put:QVSkyAPI=SERVICE delete:/etc/passwd", 87},
    {"EmptyElement", "- put:QVSkyAPI=SERVICE put:a//b=DATA", 87},
    {"UnknownEntry", "- put:QVSkyAPI=SERVICE copy:a=DATA", 87},
    {"PutWithoutSource", "- put:QVSkyAPI", 87},
    {"MissingSource", "- put:QVSkyAPI=MISSING", 2},
    {"MissingPlan", "MISSING put:QVSkyAPI=SERVICE", 2},
};

class SetupPackTest : public SetupProgramTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(SetupPackTest, WritesAnExecutableReleaseOrRefuses) {
    const PackCase& c = GetParam();
    // Every case finds an empty plan file, so PLAN names an existing file.
    WriteBytes(folder_.Utf8("plan"), "");
    std::string arguments = c.arguments;
    for (const auto& [word, path] : {std::pair<std::string, std::string>{"SERVICE", folder_.Utf8("service")},
                                     {"DATA", folder_.Utf8("data")},
                                     {"PLAN", folder_.Utf8("plan")},
                                     {"MISSING", folder_.Utf8("missing")}}) {
        // Replaces every occurrence of each placeholder with the fixture's path; MISSING names a
        // file never written.
        for (size_t at; (at = arguments.find(word)) != std::string::npos;) arguments.replace(at, word.size(), path);
    }
    const std::string release = folder_.Utf8("release");
    EXPECT_EQ(Run(QVSKY_TEST_SETUP_PROGRAM, "--pack " + release + " " + arguments), Status(c.exitCode)) << ErrorText();
    // Refusals end here; only a written release is inspected.
    if (c.exitCode != 0) return;
    const std::string program = ReadBytes(QVSKY_TEST_SETUP_PROGRAM);
    const std::string written = ReadBytes(release);
    // A release is the program's own bytes, then the payload, then a 24-byte footer whose first 16
    // bytes are the marker and whose last 8 follow it.
    ASSERT_GT(written.size(), program.size());
    EXPECT_EQ(written.substr(0, program.size()), program);
    EXPECT_EQ(written.substr(written.size() - 24, 16), "QVSKYTESTSETUP01");
    // Mode 0755: executable by everyone, writable only by the owner.
    EXPECT_EQ(fs::status(PathFromUtf8(release)).permissions(), fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(Table, SetupPackTest, ::testing::ValuesIn(kPackCases),
                         [](const ::testing::TestParamInfo<PackCase>& param) { return std::string(param.param.name); });

struct RunCase {
    const char* name;
    const char* plan;  // nullptr: the program as built, without a payload
    uint32_t exitCode;
    const char* errorText;  // a part of what it writes
    // Whether the bare "test setup: read-states" line appears, which shows the steps began.
    bool stepsRun;
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

// ExitAtTheFirstStep shows an exit ends the step's directives before a later fail for the same
// step applies.
const RunCase kRunCases[] = {
    {"NoPayload", nullptr, 0, "no payload", false},
    {"UnknownDirective", "crash arm\n", 87, "the plan cannot be read", false},
    {"UnknownStep", "fail install\n", 87, "the plan cannot be read", false},
    {"BadLineAfterAGoodOne", "exit read-states 0\nhang\n", 87, "the plan cannot be read", false},
    {"FailAtTheFirstStep", "fail read-states\n", 1603, "read-states: failed by plan", true},
    {"ExitAtTheFirstStep", "exit read-states 5\nfail read-states\n", 5, "read-states: exit 5 by plan", true},
    {"ExitWithRestartCode", "exit read-states 3010\n", 3010, "exit 3010 by plan", true},
    {"NoServiceManager", "", 1603, "read-states: a service cannot be queried", true},
};

class SetupRunTest : public SetupProgramTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SetupRunTest, EndsAsItsPlanSays) {
    const RunCase& c = GetParam();
    // Cases without a plan run the program as built, which carries no payload.
    const std::string program = c.plan == nullptr ? std::string(QVSKY_TEST_SETUP_PROGRAM) : Release(c.plan);
    EXPECT_EQ(Run(program, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /RESTARTEXITCODE=3010 /SP-"), Status(c.exitCode));
    const std::string text = ErrorText();
    EXPECT_NE(text.find(c.errorText), std::string::npos) << text;
    // The bare step line is absent when there is no payload or the plan cannot be read.
    EXPECT_EQ(text.find("test setup: read-states\n") != std::string::npos, c.stepsRun) << text;
    // No case gets past read-states, so the arm step never starts.
    EXPECT_EQ(text.find("test setup: arm"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, SetupRunTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

TEST_F(SetupProgramTest, ADamagedPayloadIsRefusedBeforeAnyStep) {
    const std::string release = Release("");
    std::string bytes = ReadBytes(release);
    // The payload's last byte (the data file's) goes; the footer still names the old length.
    const std::string footer = bytes.substr(bytes.size() - 24);
    // Cuts 25 bytes, the footer and the byte before it, then appends the footer again, so the
    // release is one byte shorter than its footer says.
    bytes.resize(bytes.size() - 25);
    bytes += footer;
    WriteBytes(release, bytes);
    // Refused with error number 13, and no step line is expected before it.
    EXPECT_EQ(Run(release, "/VERYSILENT"), Status(13));
    EXPECT_NE(ErrorText().find("the payload cannot be read"), std::string::npos) << ErrorText();
}

TEST_F(SetupProgramTest, AHangingStepKeepsRunningUntilEnded) {
    const OwnedHandle process = Start(Release("hang read-states\n"), "/VERYSILENT");
    ASSERT_TRUE(process);
    // The message is written before the sleep, so seeing it means the process is inside the hang;
    // a 200 ms wait must then time out.
    ASSERT_TRUE(AwaitErrorText("read-states: hanging by plan")) << ErrorText();
    EXPECT_EQ(platform::WaitForProcess(process.get(), 200).outcome, platform::ProcessWaitOutcome::TimedOut);
    // Ended from outside, since nothing in the program ends a hang.
    EXPECT_EQ(platform::TerminateProcessHandle(process.get(), 1), 0u);
    EXPECT_TRUE(platform::WaitForProcessExit(process.get(), kPatienceMs).has_value());
}

TEST_F(SetupProgramTest, ALingeringChildOutlivesTheSetupProgram) {
    // The plan lingers, then exits with 0 at read-states, so the setup program ends at once while
    // its child keeps sleeping.
    EXPECT_EQ(Run(Release("linger read-states\nexit read-states 0\n"), "/VERYSILENT"), 0u);
    const std::string text = ErrorText();
    const size_t at = text.find("read-states: lingering child ");
    ASSERT_NE(at, std::string::npos) << text;
    // 29 is the length of "read-states: lingering child "; stoul reads the process id that follows
    // and stops at the newline.
    const uint32_t childId = static_cast<uint32_t>(std::stoul(text.substr(at + 29)));
    uint32_t error = 0;
    const OwnedHandle child(platform::OpenProcessForTermination(childId, error));
    ASSERT_TRUE(child) << error;
    const std::optional<std::string> image = platform::ProcessImagePath(childId);
    ASSERT_TRUE(image);
    // The image check shows the opened process is the release program itself, not an unrelated
    // process that happens to have the same id.
    EXPECT_EQ(PathFromUtf8(*image).filename(), "release");
    EXPECT_EQ(platform::WaitForProcess(child.get(), 200).outcome, platform::ProcessWaitOutcome::TimedOut);
    EXPECT_EQ(platform::TerminateProcessHandle(child.get(), 1), 0u);
    // Waits for the terminated child so it does not outlive the test.
    EXPECT_EQ(platform::WaitForProcess(child.get(), kPatienceMs).outcome, platform::ProcessWaitOutcome::Exited);
}

}  // namespace
}  // namespace qvsky::test_setup
