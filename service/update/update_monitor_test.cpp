// The update monitor and its hand-off over real processes (the setup program and the monitor copy
// are a test program that follows a plan), with the transaction's and the service manager's
// operations, the service manager, the signature check and the LocalSystem check as fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/file/file.h"
#include "platform/file_names/file_names.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"
#include "service/update/update_monitor.h"
#include "service/update/update_monitor_launch.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

using platform::test::TempFolder;

// Joins with ", " so a mismatch in a list shows as one readable string in the failure message;
// {"a", "b"} gives "a, b", and an empty list gives "".
std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The test program that follows the plan in "setup_plan"; it stands in for both the setup program
// and the service program whose copy becomes the monitor.
std::string HelperProgram() { return platform::test::ProgramBesideThisOne(QVSKY_UPDATE_SETUP_CHILD); }

// A process that was listed has ended (and is gone or waits to be reaped by its parent).
bool HasEnded(uint32_t processId) {
    uint32_t error = 0;
    const platform::NativeHandle process = platform::OpenProcessForWait(processId, error);
    // A process that can no longer be opened for waiting counts as ended.
    if (process == nullptr) return true;
    // Waits up to 2000 ms so a process that is still ending gets time; any outcome other than
    // Exited, a timeout included, counts as still running.
    const bool ended = platform::WaitForProcess(process, 2000).outcome == platform::ProcessWaitOutcome::Exited;
    platform::CloseNativeHandle(process);
    return ended;
}

// Reads the whitespace-separated decimal ids the helper writes; a missing file gives an empty
// list, and reading stops at the first token that is not a number.
std::vector<uint32_t> ListedProcesses(const std::string& file) {
    std::vector<uint32_t> processes;
    std::istringstream lines(platform::ReadWholeFile(file).value_or(""));
    for (uint32_t id = 0; lines >> id;) processes.push_back(id);
    return processes;
}

// An install directory with its "updates" and the monitor copy's place there, beside this test
// program: a start from a held file needs folders that root alone may change on Linux.
class InstallRig {
public:
    // create_directories also makes "install", so the monitor copy's folder exists before any case
    // runs.
    InstallRig() { std::filesystem::create_directories(platform::test::PathFromUtf8(updates)); }

    // Declared first because members are initialized in declaration order and every path below is
    // built from it.
    TempFolder folder{platform::test::FolderOfThisProgram()};
    const std::string install = folder.Utf8("install");
    const std::string updates = UpdatesDirectory(install);
    // A monitor copy's name with process id 7 and tick 9; the monitor tests pass it as
    // ownProgramPath, and it is the one path that must be scheduled for deletion.
    const std::string ownProgram =
        JoinUpdatePath(updates, std::string(kUpdateMonitorPrefix) + "7-9" + platform::kProgramFileExtension);
    // The only place the path check accepts: directly in the install directory under the fixed
    // setup file name.
    const std::string stagedSetup = JoinUpdatePath(install, platform::kSetupProgramFileName);

    std::string InInstall(std::string_view name) const { return JoinUpdatePath(install, name); }
};

// Where a case puts the setup program; of these four, only Staged lets the setup program run in
// the cases below.
enum class SetupPlace { Staged, InUpdates, Renamed, Missing };

// One plan for the helper plus the fakes' answers, with the monitor's result, the ordered start
// and recover calls, and whether the setup program ran.
struct MonitorCase {
    const char* name;
    const char* plan;
    SetupPlace place = SetupPlace::Staged;
    bool localSystem = true;
    bool signedSetup = true;
    uint32_t driverState = 1;              // 0: the driver service does not exist
    std::vector<bool> pending;             // successive answers; the last one repeats
    std::vector<uint32_t> recoverAnswers;  // the same
    uint32_t expected = 0;
    std::vector<std::string> calls;
    bool setupRuns = true;
};

// Columns: name, plan, place, LocalSystem, signed, driver state, pending answers, recover answers,
// result, calls, setupRuns. Driver states 2 and 4 add a QVWarden start and 0 and 1 do not; any
// plan other than exit 0 or exit 3010 brings a recover before the starts; BusyLockIsRetried
// answers 170, 170, 0, so recover is called three times.
const MonitorCase kMonitorCases[] = {
    {"RestartRequestedServicesStarted",
     "exit 3010",
     SetupPlace::Staged,
     true,
     true,
     4,
     {false},
     {0},
     3010,
     {"start QVSkyAPI", "start QVWarden"}},
    {"SuccessServicesStarted",
     "exit 0",
     SetupPlace::Staged,
     true,
     true,
     4,
     {false},
     {0},
     0,
     {"start QVSkyAPI", "start QVWarden"}},
    {"DriverStoppedBeforeStaysStopped",
     "exit 0",
     SetupPlace::Staged,
     true,
     true,
     1,
     {false},
     {0},
     0,
     {"start QVSkyAPI"}},
    {"MissingDriverServiceCountsAsStopped",
     "exit 0",
     SetupPlace::Staged,
     true,
     true,
     0,
     {false},
     {0},
     0,
     {"start QVSkyAPI"}},
    {"StartPendingDriverCountsAsRunning",
     "exit 0",
     SetupPlace::Staged,
     true,
     true,
     2,
     {false},
     {0},
     0,
     {"start QVSkyAPI", "start QVWarden"}},
    {"SuccessWithPendingTransactionRollsBack",
     "exit 0",
     SetupPlace::Staged,
     true,
     true,
     1,
     {true, false},
     {0},
     1603,
     {"recover", "start QVSkyAPI"}},
    {"FailedSetupKeepsItsCode",
     "exit 112",
     SetupPlace::Staged,
     true,
     true,
     1,
     {false},
     {2},
     112,
     {"recover", "start QVSkyAPI"}},
    {"BusyLockIsRetried",
     "exit 1",
     SetupPlace::Staged,
     true,
     true,
     1,
     {false},
     {170, 170, 0},
     1,
     {"recover", "recover", "recover", "start QVSkyAPI"}},
    {"FailedRollbackIsTheResult",
     "exit 1",
     SetupPlace::Staged,
     true,
     true,
     1,
     {false},
     {1392},
     1392,
     {"recover", "start QVSkyAPI"}},
    {"StillPendingStartsNoService", "exit 0", SetupPlace::Staged, true, true, 4, {true}, {0}, 1061, {"recover"}},
    {"HangIsEndedAndRolledBack",
     "hang",
     SetupPlace::Staged,
     true,
     true,
     1,
     {false},
     {0},
     1460,
     {"recover", "start QVSkyAPI"}},
    {"LingeringChildIsEndedByTheJob",
     "linger 0",
     SetupPlace::Staged,
     true,
     true,
     1,
     {false},
     {0},
     1460,
     {"recover", "start QVSkyAPI"}},
    {"SetupInUpdates", "exit 0", SetupPlace::InUpdates, true, true, 1, {false}, {0}, 87, {}, false},
    {"SetupRenamed", "exit 0", SetupPlace::Renamed, true, true, 1, {false}, {0}, 87, {}, false},
    {"SetupMissing", "exit 0", SetupPlace::Missing, true, true, 1, {false}, {0}, 2, {}, false},
    {"SetupNotProductSigned",
     "exit 0",
     SetupPlace::Staged,
     true,
     false,
     1,
     {false},
     {0},
     kTrustSubjectNotTrusted,
     {},
     false},
    {"NotLocalSystem", "exit 0", SetupPlace::Staged, false, true, 1, {false}, {0}, 5, {}, false},
};

class UpdateMonitorTest : public testing::TestWithParam<MonitorCase> {};

// A Linux exit status holds 8 bits, so a setup program there cannot exit with 3010.
bool ExitCodesHoldWindowsErrors() { return platform::kProgramFileExtension[0] != '\0'; }

TEST_P(UpdateMonitorTest, EndsWithItsCodeAfterItsCalls) {
    const MonitorCase& c = GetParam();
    // Skips cases whose plan exits with a code above 255 where the program extension is empty,
    // because the status would be cut to 8 bits; "exit 3010" is skipped there, but
    // HangIsEndedAndRolledBack, whose plan is "hang", still runs.
    if (c.expected > 255 && std::string_view(c.plan) == "exit " + std::to_string(c.expected) &&
        !ExitCodesHoldWindowsErrors()) {
        GTEST_SKIP() << "an exit status holds 8 bits here";
    }
    InstallRig rig;
    // Staged by default; InUpdates and Renamed move the same helper elsewhere.
    std::string setupPath = rig.stagedSetup;
    if (c.place == SetupPlace::InUpdates) setupPath = JoinUpdatePath(rig.updates, platform::kSetupProgramFileName);
    if (c.place == SetupPlace::Renamed) setupPath = rig.InInstall("QVSkyAPI_Setup2");
    // Missing leaves the path empty so the monitor finds no file at all.
    if (c.place != SetupPlace::Missing) std::filesystem::copy_file(HelperProgram(), setupPath);
    // The helper's plan; the helper also writes "runs", "stops" and "pids" into this folder.
    platform::AppendToFile(rig.InInstall("setup_plan"), c.plan);

    // The start and recover fakes take this lock before touching calls and the recover counter.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> deletions;
    size_t pendingQueries = 0;
    size_t recoveries = 0;
    // Returns answers[index] and repeats the last element once index passes the end: {170, 170, 0}
    // gives 170, 170, 0, 0 and so on; every case lists at least one answer.
    const auto answer = [](const auto& answers, size_t index) { return answers[std::min(index, answers.size() - 1)]; };
    platform::FakeServiceControl services;
    // Driver state 0 leaves the driver service out of the fake manager entirely, so the monitor
    // sees it as missing.
    if (c.driverState != 0) {
        services.Add(kDriverServiceName);
        services.SetState(kDriverServiceName, c.driverState);
    }
    UpdateMonitorEnvironment environment;
    environment.ownProgramPath = rig.ownProgram;
    environment.serviceControl = &services;
    // Approves only the setup file itself, so a check made on any other path fails, and
    // SetupNotProductSigned refuses everything.
    environment.productSigner = [&](const platform::ProgramFile& file) {
        return c.signedSetup && file.Path() == setupPath;
    };
    environment.deleteAtRestart = [&](const std::string& path) {
        deletions.push_back(path);
        return 0u;
    };
    // Short limits keep hang and linger within seconds: 1.5 s for setup, 400 ms for the job to
    // empty polled every 20 ms, and busy recovers retried for 2 s with 1 ms pauses.
    environment.limits.setupWait = std::chrono::milliseconds(1500);
    environment.limits.jobEmptyWait = std::chrono::milliseconds(400);
    environment.limits.jobPoll = std::chrono::milliseconds(20);
    environment.limits.recoveryRetryFor = std::chrono::milliseconds(2000);
    environment.limits.recoveryRetryPause = std::chrono::milliseconds(1);
    environment.operations.isRunningAsLocalSystem = [&] { return c.localSystem; };
    environment.operations.startServiceAndWait = [&](const std::string& name) {
        const std::lock_guard lock(mutex);
        calls.push_back("start " + name);
        return 0u;
    };
    // Every recover must be a rollback of the install directory; it records "recover" and returns
    // the next scripted answer.
    environment.operations.recoverUpdateTransaction = [&](const std::string& directory, bool rollback) {
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(rollback);
        EXPECT_EQ(directory, rig.install);
        calls.push_back("recover");
        return answer(c.recoverAnswers, recoveries++);
    };
    environment.operations.isUpdateTransactionPending = [&](const std::string&) {
        return answer(c.pending, pendingQueries++);
    };

    EXPECT_EQ(RunUpdateMonitor(setupPath, environment), c.expected);
    // Joined strings compare order and content at once and print readably on failure.
    EXPECT_EQ(Join(calls), Join(c.calls));
    // Every exit asks for the copy's deletion at the next restart, once.
    EXPECT_EQ(Join(deletions), rig.ownProgram);
    // The helper writes "runs" only if it started, so its presence tells whether the setup program
    // ran.
    const std::optional<std::string> runs = platform::ReadWholeFile(rig.InInstall("runs"));
    EXPECT_EQ(runs.has_value(), c.setupRuns);
    if (c.setupRuns && runs) {
        // The first line holds the arguments the setup program received: the setup switches
        // followed by a space.
        EXPECT_EQ(runs->substr(0, runs->find('\n')), std::string(kSetupSwitches) + " ");
    }
    // A setup program that ran and failed is deleted once its job is empty (a rollback its child
    // asked for could not delete the running image); one that succeeded or never ran stays.
    const std::string_view plan = c.plan;
    // Failed means it ran with a plan other than exit 0 or exit 3010, so hang and linger count as
    // failed and their file must be gone.
    const bool setupFailed = c.setupRuns && plan != "exit 0" && plan != "exit 3010";
    EXPECT_EQ(std::filesystem::exists(platform::test::PathFromUtf8(setupPath)),
              c.place != SetupPlace::Missing && !setupFailed);
    // Nothing the setup program started outlives the monitor.
    for (const uint32_t process : ListedProcesses(rig.InInstall("pids"))) {
        EXPECT_TRUE(HasEnded(process)) << "process " << process;
    }
}

// Each case's name becomes the test's name, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Plans, UpdateMonitorTest, testing::ValuesIn(kMonitorCases),
                         [](const testing::TestParamInfo<MonitorCase>& param) { return param.param.name; });

// Recover always answers busy and only the first pending query is true; with a 100 ms window and
// 10 ms pauses the monitor retries more than twice, gives up with the busy code, and still starts
// the agent service.
TEST(UpdateMonitorTest, BusyLockPastItsLimitIsTheResult) {
    InstallRig rig;
    std::filesystem::copy_file(HelperProgram(), rig.stagedSetup);
    platform::AppendToFile(rig.InInstall("setup_plan"), "exit 0");
    // An empty fake manager: no driver service exists, so only QVSkyAPI is started.
    platform::FakeServiceControl services;
    size_t recoveries = 0;
    std::vector<std::string> started;
    UpdateMonitorEnvironment environment;
    environment.ownProgramPath = rig.ownProgram;
    environment.serviceControl = &services;
    environment.productSigner = [](const platform::ProgramFile&) { return true; };
    environment.deleteAtRestart = [](const std::string&) { return 0u; };
    environment.limits.recoveryRetryFor = std::chrono::milliseconds(100);
    environment.limits.recoveryRetryPause = std::chrono::milliseconds(10);
    environment.operations.isRunningAsLocalSystem = [] { return true; };
    environment.operations.startServiceAndWait = [&](const std::string& name) {
        started.push_back(name);
        return 0u;
    };
    environment.operations.recoverUpdateTransaction = [&](const std::string&, bool) {
        ++recoveries;
        return platform::kErrorBusy;
    };
    bool pending = true;
    environment.operations.isUpdateTransactionPending = [&](const std::string&) {
        // std::exchange gives true on the first query and false on every later one.
        return std::exchange(pending, false);
    };
    EXPECT_EQ(RunUpdateMonitor(rig.stagedSetup, environment), platform::kErrorBusy);
    EXPECT_GT(recoveries, 2u);
    EXPECT_EQ(Join(started), "QVSkyAPI");
}

// Run from the installed program rather than a monitor copy, the mode refuses the setup program and
// leaves the program it runs from in place: only a monitor copy is deleted at the next restart.
TEST(UpdateMonitorTest, RunFromTheInstalledProgramSchedulesNoDeletion) {
    InstallRig rig;
    std::filesystem::copy_file(HelperProgram(), rig.stagedSetup);
    std::vector<std::string> deletions;
    UpdateMonitorEnvironment environment;
    // The installed service program instead of an updates copy, so the pair fails the staged-path
    // check before anything runs.
    environment.ownProgramPath = rig.InInstall(platform::kServiceProgramFileName);
    environment.productSigner = [](const platform::ProgramFile&) { return true; };
    environment.deleteAtRestart = [&](const std::string& path) {
        deletions.push_back(path);
        return 0u;
    };
    environment.operations.isRunningAsLocalSystem = [] { return true; };
    environment.operations.startServiceAndWait = [](const std::string&) { return 0u; };
    environment.operations.recoverUpdateTransaction = [](const std::string&, bool) { return 0u; };
    environment.operations.isUpdateTransactionPending = [](const std::string&) { return false; };
    EXPECT_EQ(RunUpdateMonitor(rig.stagedSetup, environment), platform::kErrorInvalidParameter);
    EXPECT_TRUE(deletions.empty());
    EXPECT_FALSE(platform::ReadWholeFile(rig.InInstall("runs")).has_value());
}

// A setup path and an own-program path under a fresh install directory, and whether
// IsStagedInstallerPath accepts the pair.
struct StagedPathCase {
    const char* name;
    std::string setup;  // below the install directory; "" for the staged file itself
    std::string own;    // below the install directory
    bool expected;
};

// The platform separator as a one-character string, so the cases build native paths.
std::string Sep() { return std::string(1, platform::PathSeparator()); }

// A function-local static because the strings need runtime values; the suite instantiation reads
// it by reference.
const std::vector<StagedPathCase>& StagedPathCases() {
    const std::string setup = platform::kSetupProgramFileName;
    const std::string copy =
        std::string("updates") + Sep() + kUpdateMonitorPrefix + "1-2" + platform::kProgramFileExtension;
    // Accepted: the setup file named exactly, beside a copy in updates named with the prefix and
    // something more, in any letter case. Refused: either file elsewhere, another setup name, or a
    // copy name that is the prefix alone.
    static const std::vector<StagedPathCase> cases = {
        {"StagedBesideItsCopy", setup, copy, true},
        {"SetupInUpdates", std::string("updates") + Sep() + setup, copy, false},
        {"SetupInAnotherFolder", std::string("other") + Sep() + setup, copy, false},
        {"OtherSetupName", "QVSkyAPI_Setup2", copy, false},
        {"CopyOutsideUpdates", setup, std::string("other") + Sep() + kUpdateMonitorPrefix + "1-2", false},
        {"CopyWithoutItsPrefix", setup, std::string("updates") + Sep() + "QVSkyAPI" + platform::kProgramFileExtension,
         false},
        {"CopyNameOnlyThePrefix", setup, std::string("updates") + Sep() + kUpdateMonitorPrefix, false},
        {"UpdatesInCapitals", setup,
         std::string("UPDATES") + Sep() + kUpdateMonitorPrefix + "1-2" + platform::kProgramFileExtension, true},
        {"CopyPrefixInCapitals", setup,
         std::string("updates") + Sep() + "QVSKYUPDATEMONITOR-1-2" + platform::kProgramFileExtension, true},
    };
    return cases;
}

class StagedInstallerPathTest : public testing::TestWithParam<StagedPathCase> {};

TEST_P(StagedInstallerPathTest, TellsTheStagedSetupProgram) {
    const StagedPathCase& c = GetParam();
    TempFolder folder{platform::test::FolderOfThisProgram()};
    // Creates every folder a case names, UPDATES beside updates included; where names ignore case
    // the two are one folder.
    for (const char* sub : {"install", "install/updates", "install/UPDATES", "install/other"}) {
        std::filesystem::create_directories(platform::test::PathFromUtf8(folder.Utf8(sub)));
    }
    const std::string install = folder.Utf8("install");
    EXPECT_EQ(IsStagedInstallerPath(JoinUpdatePath(install, c.setup), JoinUpdatePath(install, c.own)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, StagedInstallerPathTest, testing::ValuesIn(StagedPathCases()),
                         [](const testing::TestParamInfo<StagedPathCase>& param) { return param.param.name; });

// A bare file name without a folder, and a folder that does not exist, are both refused.
TEST(StagedInstallerPathTest, RelativeOrMissingFoldersAreRefused) {
    TempFolder folder{platform::test::FolderOfThisProgram()};
    const std::string own = JoinUpdatePath(UpdatesDirectory(folder.Utf8("install")),
                                           std::string(kUpdateMonitorPrefix) + "1-2" + platform::kProgramFileExtension);
    std::filesystem::create_directories(platform::test::PathFromUtf8(UpdatesDirectory(folder.Utf8("install"))));
    EXPECT_FALSE(IsStagedInstallerPath(platform::kSetupProgramFileName, own));
    EXPECT_FALSE(IsStagedInstallerPath(JoinUpdatePath(folder.Utf8("missing"), platform::kSetupProgramFileName),
                                       JoinUpdatePath(folder.Utf8("missing"), own)));
}

// The service runtime's side of the hand-off: the running flag answers from a script of the
// runtime's life, and every change of the hand-off flag is recorded.
class FakeHandOffSite final : public IUpdateHandOffSite {
public:
    // Running until the hand-off flag has been set and then `queriesAfterHandOff` more queries.
    explicit FakeHandOffSite(bool runningAtFirst, int queriesAfterHandOff = -1)
        : runningAtFirst_(runningAtFirst), queriesAfterHandOff_(queriesAfterHandOff) {}

    std::mutex& RuntimeMutex() override { return mutex_; }
    // With runningAtFirst true and queriesAfterHandOff 1, queries answer true until the flag is
    // set, true once more, then false; a negative count keeps answering true, and false at first
    // is always false.
    bool ServiceRunning() override {
        if (!runningAtFirst_) return false;
        if (!handOff_ || queriesAfterHandOff_ < 0) return true;
        return queriesAfterHandOff_-- > 0;
    }
    // Records every change so a case can check the sequence, such as {true, false} when the
    // monitor ends first.
    void SetHandOffLocked(bool active) override {
        handOff_ = active;
        changes.push_back(active);
    }

    std::vector<bool> changes;
    bool HandOff() const { return handOff_; }

private:
    std::mutex mutex_;
    const bool runningAtFirst_;
    int queriesAfterHandOff_;
    bool handOff_ = false;
};

// Free: no copy name taken; AllTaken: all sixteen names from the tick onward exist; Unsigned: the
// signer rejects the copy.
enum class Copies { Free, AllTaken, Unsigned };

struct LaunchCase {
    const char* name;
    Copies copies;
    bool runningAtFirst;
    int queriesAfterHandOff;
    bool handedOff;
    std::string errorText;
    std::vector<bool> flagChanges;
    bool monitorRuns;
};

// Stop before resume: the flag is never set and the copy never runs. Monitor ending first: the
// flag is set and then cleared, with the exit code in the text. Stop after hand-off: running turns
// false after the flag, so the result is handed off and the flag stays set. The last two report
// only the error number.
const LaunchCase kLaunchCases[] = {
    {"StopBeforeResumeEndsTheCopyUnrun",
     Copies::Free,
     false,
     -1,
     false,
     "service stop began before update-monitor handoff",
     {},
     false},
    {"MonitorEndingFirstClearsTheFlag",
     Copies::Free,
     true,
     -1,
     false,
     "update monitor exited before requesting service stop with code 0",
     {true, false},
     true},
    {"StopAfterHandOffKeepsTheFlag", Copies::Free, true, 1, true, "", {true}, true},
    {"SixteenTakenNames", Copies::AllTaken, true, -1, false, "80", {}, false},
    {"UnsignedCopyIsNotStarted", Copies::Unsigned, true, -1, false, std::to_string(kTrustSubjectNotTrusted), {}, false},
};

class LaunchUpdateMonitorTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchUpdateMonitorTest, HandsOverOnlyWhileTheServiceRuns) {
    const LaunchCase& c = GetParam();
    InstallRig rig;
    // The running service program, whose copy becomes the monitor.
    const std::string service = rig.InInstall(platform::kServiceProgramFileName);
    std::filesystem::copy_file(HelperProgram(), service);
    // A fixed tick makes the copy names predictable: the first try is "...-7-5000", the sixteenth
    // "...-7-5015".
    constexpr uint64_t kTick = 5000;
    const auto copyName = [&](uint64_t tick) {
        return JoinUpdatePath(rig.updates, std::string(kUpdateMonitorPrefix) + "7-" + std::to_string(tick) +
                                               platform::kProgramFileExtension);
    };
    if (c.copies == Copies::AllTaken) {
        // Takes every name the copy may use, 5000 through 5015, so the copy cannot be made.
        for (uint64_t i = 0; i < kMonitorCopyTries; ++i) platform::AppendToFile(copyName(kTick + i), "taken");
    }
    UpdateMonitorLaunchEnvironment environment;
    environment.ownProgramPath = service;
    environment.processId = 7;
    environment.tickCount = [] { return kTick; };
    environment.productSigner = [&](const platform::ProgramFile& file) {
        // Approves only the first copy name, the one a free run makes.
        return c.copies != Copies::Unsigned && file.Path() == copyName(kTick);
    };
    FakeHandOffSite site(c.runningAtFirst, c.queriesAfterHandOff);

    const LaunchUpdateResult result = LaunchUpdateMonitor(rig.stagedSetup, site, environment);
    EXPECT_EQ(result.handedOff, c.handedOff);
    EXPECT_EQ(result.errorText, c.errorText);
    EXPECT_EQ(site.changes, c.flagChanges);
    if (c.monitorRuns) {
        // The copy runs in the install directory with the setup program's path; give it time to write.
        for (int i = 0; i < 200 && !platform::ReadWholeFile(rig.InInstall("runs")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The copy's arguments: the update-file option and the staged setup path, each followed by
        // a space.
        EXPECT_EQ(platform::ReadWholeFile(rig.InInstall("runs")).value_or(""),
                  std::string(kMonitorUpdateFileOption) + " " + rig.stagedSetup + " \n");
    } else {
        // Gives a copy that wrongly ran time to write before the absence is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(platform::ReadWholeFile(rig.InInstall("runs")).has_value());
    }
    // Only a monitor that ran leaves its copy (it schedules the copy's deletion itself); a copy that
    // failed its check or was ended before it ran is gone. No name beyond the sixteen is tried.
    EXPECT_EQ(std::filesystem::exists(platform::test::PathFromUtf8(copyName(kTick))),
              c.monitorRuns || c.copies == Copies::AllTaken);
    // 5016 would be the seventeenth name; its absence shows the tries stop at kMonitorCopyTries.
    EXPECT_FALSE(std::filesystem::exists(platform::test::PathFromUtf8(copyName(kTick + kMonitorCopyTries))));
}

INSTANTIATE_TEST_SUITE_P(Runtime, LaunchUpdateMonitorTest, testing::ValuesIn(kLaunchCases),
                         [](const testing::TestParamInfo<LaunchCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
