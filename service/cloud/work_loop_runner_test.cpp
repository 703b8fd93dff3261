// The work loop around its passes: the readiness wait, the stop at each point, a pass or the making
// of the run's iteration that throws, an outcome that ends the loop, and a wake from another thread.
#include "service/cloud/work_loop_runner.h"

#include "service/cloud/work_loop_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/program_names/program_names.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;

// These are the runner's last log lines: 1 when the loop ended without a stop request, 0 when it
// was stopping.
const char kEndedRunning[] = "WorkLoop: Loop ended; service running: 1";
const char kEndedStopped[] = "WorkLoop: Loop ended; service running: 0";

// Passes answer from a script; the sleep and the wait are counted, and either may request the stop.
struct RunnerRig {
    std::vector<std::string> log;
    std::atomic<bool> stop{false};
    bool ready = true;
    int sleeps = 0;
    // -1 never matches the pre-incremented count, so no stop comes from sleeps unless a test sets
    // it.
    int stopAfterSleeps = -1;
    int waits = 0;
    int stopAfterWaits = -1;
    int factoryCalls = 0;
    // Receives the 1-based factory call number, so a case can throw on the first call only.
    std::function<void(int call)> factoryStep = [](int) {};  // may throw
    int passes = 0;
    std::function<WorkLoopIterationOutcome(int pass)> pass = [](int) { return WorkLoopIterationOutcome::Continue; };
    // Counts waits and requests the stop when the count reaches stopAfterWaits.
    WorkLoopWait wait = [this] {
        if (++waits == stopAfterWaits) stop = true;
    };
    std::mutex runMutex;

    void Run() {
        // The factory checks that the run arguments arrive unchanged, down to the same mutex
        // object, and its iteration checks the per-set limit and the stop request in every pass's
        // callbacks.
        WorkLoopRunner runner(
            [this](const std::string& identity, const std::string& version, const std::filesystem::path& installer,
                   std::mutex& mutex, const EnforcementConnector&, const EnforcementClientProvider&) {
                factoryStep(++factoryCalls);
                EXPECT_EQ(identity, "computer");
                EXPECT_EQ(version, "4.0.6.0");
                EXPECT_EQ(installer, std::filesystem::path("QVSkyAPI_Setup.exe"));
                EXPECT_EQ(&mutex, &runMutex);
                return [this](const WorkLoopPassCallbacks& callbacks) {
                    EXPECT_EQ(callbacks.perSetLimit, EnforcementPerSetLimit);
                    EXPECT_TRUE(callbacks.stopRequested);
                    return pass(++passes);
                };
            },
            [this](const std::string& line) { log.push_back(line); });
        runner.Run({.identity = "computer",
                    .version = "4.0.6.0",
                    .installerPath = "QVSkyAPI_Setup.exe",
                    .runMutex = runMutex,
                    .pass = {.stopRequested = [this] { return stop.load(); }},
                    .ready = [this] { return ready; },
                    .sleep =
                        [this](std::chrono::milliseconds pause) {
                            // Every readiness sleep is the runner's 100 ms pause.
                            EXPECT_EQ(pause, 100ms);
                            if (++sleeps == stopAfterSleeps) stop = true;
                        },
                    .wait = wait});
    }
};

// Not ready, with the stop on the third sleep: the check after that sleep returns before any
// iteration is made.
TEST(WorkLoopRunnerTest, StopDuringReadinessWaitEndsWithinOneSleep) {
    RunnerRig rig;
    rig.ready = false;
    rig.stopAfterSleeps = 3;
    rig.Run();
    EXPECT_EQ(rig.sleeps, 3);
    EXPECT_EQ(rig.factoryCalls, 0);
    EXPECT_EQ(rig.log, std::vector<std::string>{"WorkLoop: Stop requested while waiting for the driver manager"});
}

// Fifty 100 ms sleeps make the five-second wait; then passes run until the stop set in the second
// wait, which ends the loop with running 0.
TEST(WorkLoopRunnerTest, ManagerNeverReadyWaitsFiftySleepsThenRunsPasses) {
    RunnerRig rig;
    rig.ready = false;
    rig.stopAfterWaits = 2;
    rig.Run();
    EXPECT_EQ(rig.sleeps, 50);
    EXPECT_EQ(rig.factoryCalls, 1);
    EXPECT_EQ(rig.passes, 2);
    EXPECT_EQ(rig.log.back(), kEndedStopped);
}

TEST(WorkLoopRunnerTest, StopBeforeTheFirstPassMakesNoIteration) {
    RunnerRig rig;
    // Already stopped: the first readiness attempt breaks before sleeping, and the check after the
    // readiness loop logs and returns.
    rig.stop = true;
    rig.Run();
    EXPECT_EQ(rig.sleeps, 0);
    EXPECT_EQ(rig.factoryCalls, 0);
    EXPECT_EQ(rig.log, std::vector<std::string>{"WorkLoop: Stop requested before the first pass"});
}

TEST(WorkLoopRunnerTest, PassThatThrowsIsLoggedAndTheLoopGoesOn) {
    RunnerRig rig;
    // The first pass throws, and the loop logs it, waits once and runs again; the second pass
    // exits without a wait.
    rig.pass = [](int pass) -> WorkLoopIterationOutcome {
        if (pass == 1) throw std::runtime_error("cache gone");
        return WorkLoopIterationOutcome::Exit;
    };
    rig.Run();
    EXPECT_EQ(rig.passes, 2);
    EXPECT_EQ(rig.waits, 1);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"WorkLoop: Pass failed: cache gone", kEndedRunning}));
}

// Where to throw and what to throw, with the log line the runner should write for it.
struct ThrowCase {
    std::string name;
    bool inFactory;  // else in the first pass
    std::function<void()> toss;
    std::string line;
};

class WorkLoopThrowTest : public testing::TestWithParam<ThrowCase> {};

// Whatever is thrown, and also where the run's iteration is made: logged, and the next pass comes.
TEST_P(WorkLoopThrowTest, IsLoggedAndTheLoopGoesOn) {
    const ThrowCase& c = GetParam();
    RunnerRig rig;
    // A throw from the first factory call leaves the iteration empty, so that turn runs no pass
    // and waits; the second call makes the iteration whose first pass exits, giving two factory
    // calls, one pass and one wait.
    rig.factoryStep = [&c](int call) {
        if (c.inFactory && call == 1) c.toss();
    };
    rig.pass = [&c](int pass) {
        if (!c.inFactory && pass == 1) c.toss();
        return WorkLoopIterationOutcome::Exit;
    };
    rig.Run();
    EXPECT_EQ(rig.factoryCalls, c.inFactory ? 2 : 1);
    EXPECT_EQ(rig.passes, c.inFactory ? 1 : 2);
    EXPECT_EQ(rig.waits, 1);
    EXPECT_EQ(rig.log, (std::vector<std::string>{c.line, kEndedRunning}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkLoopThrowTest,
    testing::Values(ThrowCase{"FactoryStandard", true, [] { throw std::runtime_error("no cache"); },
                              "WorkLoop: Preparing the passes failed: no cache"},
                    ThrowCase{"FactoryOther", true, [] { throw 42; },
                              "WorkLoop: Preparing the passes failed: unknown exception"},
                    ThrowCase{"PassOther", false, [] { throw 42; }, "WorkLoop: Pass failed: unknown exception"}),
    [](const testing::TestParamInfo<ThrowCase>& param) { return param.param.name; });

// Exit breaks straight out of the loop, so no wait follows the pass.
TEST(WorkLoopRunnerTest, ExitOutcomeEndsTheLoopWithoutAWait) {
    RunnerRig rig;
    rig.pass = [](int) { return WorkLoopIterationOutcome::Exit; };
    rig.Run();
    EXPECT_EQ(rig.passes, 1);
    EXPECT_EQ(rig.waits, 0);
    EXPECT_EQ(rig.log, std::vector<std::string>{kEndedRunning});
}

TEST(WorkLoopRunnerTest, StopDuringAPassEndsWithoutAWait) {
    RunnerRig rig;
    // The stop set during the pass is seen before the wait, so the loop ends as stopping.
    rig.pass = [&rig](int) {
        rig.stop = true;
        return WorkLoopIterationOutcome::Continue;
    };
    rig.Run();
    EXPECT_EQ(rig.passes, 1);
    EXPECT_EQ(rig.waits, 0);
    EXPECT_EQ(rig.log, std::vector<std::string>{kEndedStopped});
}

TEST(WorkLoopRunnerTest, WakeFromAnotherThreadStartsTheNextPass) {
    RunnerRig rig;
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    bool wakeRequested = false;
    std::atomic<int> waiting{0};
    // The wait a service would give: it returns only on a wake or the stop (no timeout here).
    rig.wait = [&] {
        std::unique_lock lock(wakeMutex);
        // Counted and announced under the lock, so the test thread knows the loop sits in its
        // first wait after pass one.
        ++waiting;
        wakeCondition.notify_all();
        wakeCondition.wait(lock, [&] { return wakeRequested || rig.stop.load(); });
        // Cleared so that a later wait would block again.
        wakeRequested = false;
    };
    rig.pass = [&rig](int pass) {
        // The second pass exits, so the loop ends without a second wait and the join returns.
        return pass == 2 ? WorkLoopIterationOutcome::Exit : WorkLoopIterationOutcome::Continue;
    };
    std::thread loop([&rig] { rig.Run(); });
    {
        std::unique_lock lock(wakeMutex);
        // Waits until the loop is inside its wait; that wait releases wakeMutex, so the wake below
        // cannot be lost.
        wakeCondition.wait(lock, [&] { return waiting.load() == 1; });
        EXPECT_EQ(rig.passes, 1);
        wakeRequested = true;
        wakeCondition.notify_all();
    }
    loop.join();
    EXPECT_EQ(rig.passes, 2);
    EXPECT_EQ(rig.log.back(), kEndedRunning);
}

TEST(WorkLoopRunnerTest, NoFactoryWaitsBetweenEmptyPasses) {
    std::vector<std::string> log;
    std::mutex runMutex;
    int waits = 0;
    bool stop = false;
    // A null factory never yields an iteration, so each turn only waits; the third wait sets the
    // stop.
    WorkLoopRunner runner(nullptr, [&log](const std::string& line) { log.push_back(line); });
    runner.Run({.identity = "computer",
                .version = "4.0.6.0",
                .installerPath = "QVSkyAPI_Setup.exe",
                .runMutex = runMutex,
                .pass = {.stopRequested = [&stop] { return stop; }},
                .wait = [&] { stop = ++waits == 3; }});
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(log, std::vector<std::string>{kEndedStopped});
}

struct InstallerPathCase {
    const char* name;
    std::string directory;
    std::string expectedFolder;  // UTF-8, before the platform's setup program name
};

class StagedInstallerPathTest : public ::testing::TestWithParam<InstallerPathCase> {};

// The name is the platform's own, which the download's target check and the monitor require.
TEST_P(StagedInstallerPathTest, JoinsThePlatformsSetupNameWithOneSeparator) {
    const std::u8string path = StagedInstallerPath(GetParam().directory).u8string();
    // Compared as bytes, so a directory with non-ASCII bytes must come back byte for byte.
    EXPECT_EQ(std::string(path.begin(), path.end()), GetParam().expectedFolder + platform::kSetupProgramFileName);
}

// A trailing separator is not doubled, and an empty directory yields the bare name.
const InstallerPathCase kInstallerPathCases[] = {
    {"WindowsDirectory", "C:\\Program Files\\QVSky", "C:\\Program Files\\QVSky\\"},
    {"TrailingSeparator", "C:\\QVSky\\", "C:\\QVSky\\"},
    {"LinuxDirectory", "/opt/qvsky", "/opt/qvsky/"},
    {"NonAsciiDirectory", "C:\\K\xc3\xa4se", "C:\\K\xc3\xa4se\\"},
    {"NoDirectory", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, StagedInstallerPathTest, ::testing::ValuesIn(kInstallerPathCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qvsky::service
