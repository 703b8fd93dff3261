// Starting, stopping and resolving services on the fake manager in virtual time (the 60 s and 120 s
// bounds cost nothing), a service that ignores its stop ended as a real process, and the driver
// check on real files.
#include "service/update/update_service_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/clock/clock_fake.h"
#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/os_version/os_version.h"
#include "platform/process/process.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

using std::chrono::milliseconds;
namespace test = platform::test;

// StartServiceAndWait neither starts this state nor accepts it, so a service that stays in it
// makes the wait run to its bound.
constexpr uint32_t kStartPending = 2;

// One row of the start and stop tables. It holds whether the fake service is installed, the record
// it begins with, the expected answer, how many requests the fake must count, and a lower bound on
// the virtual time spent.
struct ServiceCase {
    const char* name;
    bool installed;
    platform::FakeServiceRecord record;
    uint32_t expected;
    uint32_t starts;       // start requests made
    milliseconds atLeast;  // virtual time the call took at least
};

std::string CaseName(const testing::TestParamInfo<ServiceCase>& param) { return param.param.name; }

// Gives a fake own-process service in `state`, and `change` adjusts further fields of the record
// before it is returned.
platform::FakeServiceRecord Record(uint32_t state,
                                   const std::function<void(platform::FakeServiceRecord&)>& change = {}) {
    platform::FakeServiceRecord record;
    record.type = platform::kServiceWin32OwnProcess;
    record.state = state;
    if (change) change(record);
    return record;
}

class StartServiceTest : public testing::TestWithParam<ServiceCase> {};

TEST_P(StartServiceTest, AnswersAsTheServiceBehaves) {
    const ServiceCase& c = GetParam();
    platform::FakeServiceControl control;
    if (c.installed) control.Add(kAgentServiceName, c.record);
    platform::FakeClock clock;
    // The braces fill UpdateServiceSystem in member order, the service control first and the clock
    // second.
    EXPECT_EQ(StartServiceAndWait(kAgentServiceName, {control, clock}), c.expected);
    // A service that is not installed has no record to count requests on.
    if (c.installed) {
        EXPECT_EQ(control.Get(kAgentServiceName).starts, c.starts);
    }
    EXPECT_GE(clock.Monotonic(), c.atLeast);
}

// Traced through the predicate: a running service answers 0 on the first poll without a start, and
// a stopped one is started once. One that is still stopped after its start gives
// kErrorServiceNotActive on the next poll, after at least one pause. A failed start returns its
// error at once. An already-running start error is accepted, and the expected
// kErrorServiceNotActive shows the record is stopped again at the next poll. Start pending never
// ends before 120,000 ms, and a missing service returns kErrorServiceDoesNotExist from the open.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartServiceTest,
    testing::Values(
        ServiceCase{"RunningIsNotStartedAgain", true, Record(platform::kServiceRunning), 0, 0, milliseconds(0)},
        ServiceCase{"StoppedIsStarted", true, Record(platform::kServiceStopped), 0, 1, milliseconds(0)},
        ServiceCase{"StoppingAgainAtOnceIsNotActive", true,
                    Record(platform::kServiceStopped, [](auto& r) { r.stateAfterStart = platform::kServiceStopped; }),
                    platform::kErrorServiceNotActive, 1, milliseconds(250)},
        ServiceCase{"AStartThatFailsGivesItsError", true,
                    Record(platform::kServiceStopped, [](auto& r) { r.startError = platform::kErrorServiceDisabled; }),
                    platform::kErrorServiceDisabled, 1, milliseconds(0)},
        ServiceCase{
            "AlreadyRunningCountsAsStarted", true,
            Record(platform::kServiceStopped, [](auto& r) { r.startError = platform::kErrorServiceAlreadyRunning; }),
            platform::kErrorServiceNotActive, 1, milliseconds(250)},
        ServiceCase{"PendingForEverTimesOutAt120Seconds", true, Record(kStartPending), platform::kErrorTimeout, 0,
                    milliseconds(120'000)},
        ServiceCase{"NotInstalled", false, {}, platform::kErrorServiceDoesNotExist, 0, milliseconds(0)}),
    CaseName);

class StopServiceTest : public testing::TestWithParam<ServiceCase> {};

TEST_P(StopServiceTest, AnswersAsTheServiceBehaves) {
    const ServiceCase& c = GetParam();
    platform::FakeServiceControl control;
    if (c.installed) control.Add(kAgentServiceName, c.record);
    platform::FakeClock clock;
    // Unlike the start, a missing agent service answers 0 here.
    EXPECT_EQ(StopServiceProgram({control, clock}), c.expected);
    if (c.installed) {
        EXPECT_EQ(control.Get(kAgentServiceName).stops, c.starts);
    }
    EXPECT_GE(clock.Monotonic(), c.atLeast);
}

// `starts` counts the stop controls here.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopServiceTest,
    testing::Values(
        ServiceCase{"NotInstalledIsStopped", false, {}, 0, 0, milliseconds(0)},
        ServiceCase{"StoppedIsNotStoppedAgain", true, Record(platform::kServiceStopped), 0, 0, milliseconds(0)},
        ServiceCase{"RunningIsStopped", true, Record(platform::kServiceRunning), 0, 1, milliseconds(0)},
        ServiceCase{
            "ARefusedStopGivesItsError", true,
            Record(platform::kServiceRunning, [](auto& r) { r.stopError = platform::kErrorServiceCannotAcceptCtrl; }),
            platform::kErrorServiceCannotAcceptCtrl, 1, milliseconds(0)},
        ServiceCase{"StopPendingGetsNoSecondStopAndNoProcessMeansTimeout", true, Record(platform::kServiceStopPending),
                    platform::kErrorTimeout, 0, milliseconds(60'000)},
        ServiceCase{"IgnoredStopWithoutAProcessTimesOutAt60Seconds", true,
                    Record(platform::kServiceRunning, [](auto& r) { r.stopStaysPending = true; }),
                    platform::kErrorTimeout, 1, milliseconds(60'000)}),
    CaseName);

TEST(StopServiceProgramTest, AServiceIgnoringTheStopHasItsProcessEndedAfter60Seconds) {
    // The service's process is a real child that sleeps for 60,000 ms, so ending it can be seen
    // from the child's exit code.
    const test::OwnedHandle child(
        platform::StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_PATH), {"sleep", "60000"}));
    ASSERT_TRUE(child);
    std::vector<platform::ProcessEntry> processes;
    ASSERT_EQ(platform::ListProcesses(processes), 0u);
    uint32_t childId = 0;
    // The child is found as the process whose parent is this one; with several children, the last
    // one listed wins.
    for (const platform::ProcessEntry& process : processes) {
        if (process.parentId == platform::CurrentProcessId()) childId = process.id;
    }
    ASSERT_NE(childId, 0u);

    platform::FakeServiceControl control;
    // The stop stays pending and the record reports the child's id, so once the 60,000 ms bound
    // has passed StopServiceProgram ends the child and waits for it.
    control.Add(kAgentServiceName, Record(platform::kServiceRunning, [&](auto& r) {
                    r.stopStaysPending = true;
                    r.processId = childId;
                }));
    platform::FakeClock clock;
    // 0 means the child was ended and exited within the termination wait.
    EXPECT_EQ(StopServiceProgram({control, clock}), 0u);
    EXPECT_GE(clock.Monotonic(), milliseconds(60'000));
    // With a zero wait, the answer tells only whether the child has exited by now.
    const std::optional<uint32_t> code = platform::WaitForProcessExit(child.get(), 0);
    ASSERT_TRUE(code) << "the service's process was ended";
    // A Linux kill carries no exit code: the end by SIGKILL reports 128 + 9.
    EXPECT_EQ(*code, platform::PathSeparator() == '\\' ? platform::kErrorProcessAborted : 137u);
}

TEST(QueryServiceStateTest, TellsStateAndProcessOrFails) {
    platform::FakeServiceControl control;
    // The id 42 is not looked up as a real process; the call only passes it through.
    control.Add(kDriverServiceName, Record(platform::kServiceRunning, [](auto& r) { r.processId = 42; }));
    uint32_t state = 0;
    uint32_t processId = 0;
    EXPECT_TRUE(QueryServiceState(kDriverServiceName, state, &processId, {control}));
    EXPECT_EQ(state, platform::kServiceRunning);
    EXPECT_EQ(processId, 42u);
    // A null processId is allowed. The agent service was never added, so opening it fails.
    EXPECT_FALSE(QueryServiceState(kAgentServiceName, state, nullptr, {control})) << "not installed";
}

std::string Sep() { return std::string(1, platform::PathSeparator()); }

// When the Windows directory is unknown, this fails the current test rather than the whole
// program, and it then returns an empty string.
std::string WindowsDirectory() {
    std::string windows;
    EXPECT_EQ(platform::WindowsDirectory(windows), 0u);
    return windows;
}

// Creates any missing parent folders first, then writes `content` in binary mode over whatever
// file is there.
void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(test::PathFromUtf8(path).parent_path());
    std::ofstream(test::PathFromUtf8(path), std::ios::binary) << content;
}

// The expected answer is the file's final path, in the same form ResolveServiceImagePath returns.
std::string FinalPath(const std::string& path) {
    std::string final;
    EXPECT_EQ(platform::FinalPathOf(path, final), 0u) << path;
    return final;
}

// A configured command line and the file it must resolve to (empty: it must fail). `file` is made
// before the call; `{folder}` and `{windows}` stand for the test's folder and the Windows directory.
struct ImagePathCase {
    const char* name;
    std::string command;
    // The path of the file written before the call, using the same tokens as `command`.
    std::string file;
    // Whether the call must succeed; when it must, it has to give the final path of `file`.
    bool resolves;
};

class ResolveServiceImagePathTest : public testing::TestWithParam<ImagePathCase> {};

// Replaces each {folder}, {windows}, {unique} and {sep} in the text. The search resumes after the
// inserted value, so a value that contains its own key is not replaced again.
std::string Expand(std::string text, const std::string& folder, const std::string& windows, const std::string& unique) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{folder}", folder},
                                     {"{windows}", windows},
                                     {"{unique}", unique},
                                     {"{sep}", Sep()}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

TEST_P(ResolveServiceImagePathTest, ResolvesOnlyAPlainExistingFile) {
    const ImagePathCase& c = GetParam();
    const test::TempFolder folder;
    const std::string windows = WindowsDirectory();
    // A fresh name for each run, for files written into the Windows directory, which lies outside
    // the temporary folder.
    const std::string unique = test::UniqueName("image");
    const std::string file = Expand(c.file, folder.Utf8(), windows, unique);
    // The file is written for every case, also where the command names another path, so only the
    // command decides the answer.
    WriteFile(file, "driver");
    // A folder with a driver's file name, for the "Folder" case, which must be rejected.
    std::filesystem::create_directories(test::PathFromUtf8(folder.Utf8("folder.sys")));
    platform::FakeServiceControl control;
    control.Add(kDriverServiceName, Record(platform::kServiceRunning, [&](auto& r) {
                    r.binaryPath = Expand(c.command, folder.Utf8(), windows, unique);
                }));

    std::string resolved;
    EXPECT_EQ(ResolveServiceImagePath(kDriverServiceName, resolved, {control}), c.resolves);
    if (c.resolves) {
        EXPECT_EQ(resolved, FinalPath(file));
    }
    std::error_code ignored;
    // Files below the Windows directory lie outside the temporary folder, so they are removed here
    // and any error is ignored.
    if (file.starts_with(windows)) std::filesystem::remove(test::PathFromUtf8(file), ignored);
}

// EmptyQuotes passes the quote checks but leaves an empty program. StrayQuote has a quote inside
// an unquoted path, Relative has neither drive nor root, and Folder names the directory made
// above. The last four cases reach their file under the Windows directory through %SystemRoot%,
// "\SystemRoot\" in either case, or "System32\".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveServiceImagePathTest,
    testing::Values(
        ImagePathCase{"Plain", "{folder}{sep}d.sys", "{folder}{sep}d.sys", true},
        ImagePathCase{"WhiteSpaceAround", " \t{folder}{sep}d.sys  ", "{folder}{sep}d.sys", true},
        ImagePathCase{"Quoted", "\"{folder}{sep}with space.sys\"", "{folder}{sep}with space.sys", true},
        ImagePathCase{"QuotedThenWhiteSpace", "\"{folder}{sep}d.sys\"  ", "{folder}{sep}d.sys", true},
        ImagePathCase{"QuotedWithArguments", "\"{folder}{sep}d.sys\" -x", "{folder}{sep}d.sys", false},
        ImagePathCase{"UnclosedQuote", "\"{folder}{sep}d.sys", "{folder}{sep}d.sys", false},
        ImagePathCase{"StrayQuote", "{folder}{sep}d\".sys", "{folder}{sep}d\".sys", false},
        ImagePathCase{"Empty", "   ", "{folder}{sep}d.sys", false},
        ImagePathCase{"EmptyQuotes", "\"\"", "{folder}{sep}d.sys", false},
        ImagePathCase{"Relative", "d.sys", "{folder}{sep}d.sys", false},
        ImagePathCase{"Missing", "{folder}{sep}missing.sys", "{folder}{sep}d.sys", false},
        ImagePathCase{"Folder", "{folder}{sep}folder.sys", "{folder}{sep}d.sys", false},
        ImagePathCase{"NtPrefix", "\\??\\{folder}{sep}d.sys", "{folder}{sep}d.sys", true},
        ImagePathCase{"LongPathPrefix", "\\\\?\\{folder}{sep}d.sys", "{folder}{sep}d.sys", true},
        ImagePathCase{"EnvironmentReference", "%SystemRoot%{sep}{unique}.sys", "{windows}{sep}{unique}.sys", true},
        ImagePathCase{"SystemRoot", "{sep}SystemRoot{sep}{unique}.sys", "{windows}{sep}{unique}.sys", true},
        ImagePathCase{"SystemRootInAnyCase", "{sep}SYSTEMROOT{sep}{unique}.sys", "{windows}{sep}{unique}.sys", true},
        ImagePathCase{"System32", "System32{sep}{unique}.sys", "{windows}{sep}System32{sep}{unique}.sys", true}),
    [](const testing::TestParamInfo<ImagePathCase>& param) { return std::string(param.param.name); });

// With no service added, opening the driver service fails.
TEST(ResolveServiceImagePathTest, AnUnknownServiceFails) {
    platform::FakeServiceControl control;
    std::string resolved;
    EXPECT_FALSE(ResolveServiceImagePath(kDriverServiceName, resolved, {control}));
}

TEST(DriverPackagePathTest, FollowsTheNativeArchitecture) {
    // The base need not exist, since the call only joins elements.
    const std::string install = Sep() + "install";
    EXPECT_EQ(DriverPackagePath(install, platform::kProcessorArchitectureAmd64),
              install + Sep() + "driver" + Sep() + "ReleaseWin10" + Sep() + "x64" + Sep() + "QVWarden64.sys");
    EXPECT_EQ(DriverPackagePath(install, platform::kProcessorArchitectureIntel),
              install + Sep() + "driver" + Sep() + "ReleaseWin10" + Sep() + "Win32" + Sep() + "QVWarden32.sys");
    // Arm64 has no package, and neither has an unknown architecture.
    EXPECT_EQ(DriverPackagePath(install, platform::kProcessorArchitectureArm64), "");
    EXPECT_EQ(DriverPackagePath(install, platform::kProcessorArchitectureUnknown), "");
}

// A row of the driver check: the architecture asked for, the installed file's content, and whether
// the check must pass.
struct DriverFileCase {
    const char* name;
    uint32_t architecture;
    std::string installed;  // the installed driver's content; empty: no driver service
    bool verified;
};

class VerifyInstalledDriverFileTest : public testing::TestWithParam<DriverFileCase> {};

TEST_P(VerifyInstalledDriverFileTest, ComparesTheContent) {
    const DriverFileCase& c = GetParam();
    const test::TempFolder folder;
    const std::string install = folder.Utf8("install");
    // Both package files exist with different content, so the wrong architecture is caught by its
    // digest.
    WriteFile(DriverPackagePath(install, platform::kProcessorArchitectureAmd64), "driver 64");
    WriteFile(DriverPackagePath(install, platform::kProcessorArchitectureIntel), "driver 32");
    // Anywhere, under any name.
    const std::string installed = folder.Utf8("drivers") + Sep() + "installed.sys";
    platform::FakeServiceControl control;
    if (!c.installed.empty()) {
        WriteFile(installed, c.installed);
        // The driver service is configured to run the installed file, which
        // VerifyInstalledDriverFile resolves and hashes.
        control.Add(kDriverServiceName, Record(platform::kServiceRunning, [&](auto& r) { r.binaryPath = installed; }));
    }
    EXPECT_EQ(VerifyInstalledDriverFile(install, c.architecture, {control}), c.verified);
}

// OtherContent differs by one character from the x86-64 package file. UnknownArchitecture fails on
// the empty package path before the service is asked, and NoDriverService fails while resolving
// the image.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyInstalledDriverFileTest,
    testing::Values(DriverFileCase{"SameContent64", platform::kProcessorArchitectureAmd64, "driver 64", true},
                    DriverFileCase{"SameContent32", platform::kProcessorArchitectureIntel, "driver 32", true},
                    DriverFileCase{"OtherArchitecturesFile", platform::kProcessorArchitectureAmd64, "driver 32", false},
                    DriverFileCase{"OtherContent", platform::kProcessorArchitectureAmd64, "driver 6", false},
                    DriverFileCase{"UnknownArchitecture", platform::kProcessorArchitectureArm64, "driver 64", false},
                    DriverFileCase{"NoDriverService", platform::kProcessorArchitectureAmd64, "", false}),
    [](const testing::TestParamInfo<DriverFileCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::service
