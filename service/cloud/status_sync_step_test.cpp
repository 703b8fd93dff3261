// The effects of a status poll and the step around it: which listener, hook and launcher calls each
// result makes, how a hand-off ends the pass, the missing parts that are skipped, and the driver
// reconnect after the policy sync.
#include "service/cloud/status_sync_step.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/testing/test_support.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

// Fixed virtual start for the fake clock. The hand-off case checks the deferred update check
// against kStart + 7 + 300.
constexpr int64_t kStart = 1700000000;

// Records every call the applier makes and answers as the case says.
struct ApplierRig {
    // Every line the applier writes through its log callback, in order. Each case compares it
    // whole with its expected lines.
    std::vector<std::string> log;
    // Counts calls to the runtime-config listener that Apply passes in.
    int listened = 0;
    // One entry per call to the notification display hook, holding the value it was shown with.
    std::vector<bool> displayed;
    int launches = 0;
    // The answer the stop callback gives for the whole Apply call.
    bool stop = false;
    std::optional<bool> cloudApplyAnswer;  // none: no coordinator
    RuntimeConfigUpdate cloudUpdate;
    std::optional<LaunchUpdateResult> launchAnswer;  // none: no launcher

    // The log lambda captures this, so the rig must stay where it was built. Each case makes its
    // own rig on the stack.
    StatusResultApplier applier{[this](const std::string& line) { log.push_back(line); }};

    // Builds the coordinator and launcher callables fresh on each call from the current answers. A
    // field set after construction therefore still counts, and an unset optional leaves the
    // std::function empty, which is how a missing part is modelled.
    StatusApplyOutcome Apply(const StatusStepResult& result) {
        CloudStatusApplier cloud;
        if (cloudApplyAnswer) {
            // Copies cloudUpdate into the out-parameter before answering. The applier sees the
            // case's changed and pause flags even when the answer is false; CloudApplyFailed sets
            // both flags and still expects no listener call and no pause line.
            cloud = [this](const CloudStatusResult&, RuntimeConfigUpdate& update) {
                update = cloudUpdate;
                return *cloudApplyAnswer;
            };
        }
        UpdateMonitorLauncher launcher;
        if (launchAnswer) {
            launcher = [this](const std::filesystem::path&) {
                ++launches;
                return *launchAnswer;
            };
        }
        // Arguments in order: the result, then the config listener, cloud applier, display hook,
        // launcher and stop check.
        return applier.Apply(
            result, [this](const RuntimeConfigState&) { ++listened; }, cloud,
            [this](bool shown) { displayed.push_back(shown); }, launcher, [this] { return stop; });
    }
};

// Rows in kApplyCases fill these fields by position: the inputs through stop first, then the
// expected outcome, the three call counts and the log lines. Reordering fields silently reshuffles
// every row.
struct ApplyCase {
    const char* name;
    bool configChanged;
    bool notificationsChanged;
    bool queried;
    bool accepted;
    std::optional<bool> cloudApply;
    bool cloudChanged;
    bool pauseChanged;
    bool staged;
    std::optional<LaunchUpdateResult> launch;
    bool stop;
    StatusApplyOutcome expected;
    int listened;
    int displayed;
    int launches;
    std::vector<std::string> lines;
};

class StatusResultApplierTest : public ::testing::TestWithParam<ApplyCase> {};

// Every case starts from a result whose poll ran, so only the fields below vary.
TEST_P(StatusResultApplierTest, MakesTheCallsOfItsResult) {
    const ApplyCase& c = GetParam();
    ApplierRig rig;
    rig.cloudApplyAnswer = c.cloudApply;
    rig.cloudUpdate.changed = c.cloudChanged;
    rig.cloudUpdate.pausePolicyChanged = c.pauseChanged;
    rig.launchAnswer = c.launch;
    rig.stop = c.stop;
    StatusStepResult result;
    result.statusRan = true;
    result.configUpdate.changed = c.configChanged;
    result.configUpdate.showBlockNotificationsChanged = c.notificationsChanged;
    // Kept false so the single display call a case may expect must carry false, as checked below.
    result.configUpdate.state.showBlockNotifications = false;
    result.statusQueried = c.queried;
    result.statusAccepted = c.accepted;
    // The NotAccepted row's expected text quotes this number, so the two must change together.
    result.status.outcome = c.accepted ? 1 : 6;
    result.updateStaged = c.staged;
    // A path is given only when a setup program is staged; otherwise it stays empty.
    if (c.staged) result.stagedInstallerPath = "QVSkyAPI_Setup.exe";

    EXPECT_EQ(rig.Apply(result), c.expected);
    EXPECT_EQ(rig.listened, c.listened);
    EXPECT_EQ(static_cast<int>(rig.displayed.size()), c.displayed);
    // Only NotificationsHidden expects a display call, and it must report hidden (false).
    if (c.displayed == 1) {
        EXPECT_FALSE(rig.displayed[0]);
    }
    EXPECT_EQ(rig.launches, c.launches);
    EXPECT_EQ(rig.log, c.lines);
}

// Log lines shared by several rows below.
const char kQueried[] = "StatusSync: Cloud status query completed";
const char kHidden[] = "StatusSync: Block notifications are now hidden from the user";
const char kPause[] = "StatusSync: Cloud pause policy or deadline stored";

// Reading a row: QueriedPauseFlagWithoutChange has pause set but changed clear, and expects the
// pause line with no listener call. That shows the line follows the pause flag while the listener
// follows the changed flag. StagedWhileStopping expects EndLoop with no launch and no line.
// StagedNoLauncher expects HandOffFailed with an empty reason after the colon.
const ApplyCase kApplyCases[] = {
    {"NothingRan",
     false,
     false,
     false,
     true,
     true,
     false,
     false,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     0,
     0,
     0,
     {}},
    {"ConfigChanged",
     true,
     false,
     false,
     true,
     true,
     false,
     false,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     1,
     0,
     0,
     {}},
    {"NotificationsHidden",
     true,
     true,
     false,
     true,
     true,
     false,
     false,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     1,
     1,
     0,
     {kHidden}},
    {"QueriedNoCoordinator",
     false,
     false,
     true,
     true,
     std::nullopt,
     false,
     false,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     0,
     0,
     0,
     {kQueried}},
    {"QueriedNothingChanged",
     false,
     false,
     true,
     true,
     true,
     false,
     false,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     0,
     0,
     0,
     {kQueried}},
    {"QueriedPausePolicyChanged",
     false,
     false,
     true,
     true,
     true,
     true,
     true,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     1,
     0,
     0,
     {kQueried, kPause}},
    {"QueriedPauseFlagWithoutChange",
     false,
     false,
     true,
     true,
     true,
     false,
     true,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     0,
     0,
     0,
     {kQueried, kPause}},
    {"CloudApplyFailed",
     false,
     false,
     true,
     true,
     false,
     true,
     true,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     0,
     0,
     0,
     {kQueried, "StatusSync: Storing the cloud status failed"}},
    {"NotAccepted",
     false,
     false,
     true,
     false,
     true,
     false,
     false,
     false,
     std::nullopt,
     false,
     StatusApplyOutcome::Done,
     0,
     0,
     0,
     {kQueried, "StatusSync: The cloud did not accept the status query (outcome 6)"}},
    {"StagedHandedOff",
     false,
     false,
     false,
     true,
     true,
     false,
     false,
     true,
     LaunchUpdateResult{true, ""},
     false,
     StatusApplyOutcome::EndLoop,
     0,
     0,
     1,
     {"StatusSync: Update handed over"}},
    {"StagedLaunchFailed",
     false,
     false,
     false,
     true,
     true,
     false,
     false,
     true,
     LaunchUpdateResult{false, "monitor exited"},
     false,
     StatusApplyOutcome::HandOffFailed,
     0,
     0,
     1,
     {"StatusSync: Update hand-off failed: monitor exited"}},
    {"StagedNoLauncher",
     false,
     false,
     false,
     true,
     true,
     false,
     false,
     true,
     std::nullopt,
     false,
     StatusApplyOutcome::HandOffFailed,
     0,
     0,
     0,
     {"StatusSync: Update hand-off failed: "}},
    {"StagedWhileStopping",
     false,
     false,
     false,
     true,
     true,
     false,
     false,
     true,
     LaunchUpdateResult{true, ""},
     true,
     StatusApplyOutcome::EndLoop,
     0,
     0,
     0,
     {}},
};

// Each case's name field becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, StatusResultApplierTest, ::testing::ValuesIn(kApplyCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A step over a scheduler whose poll stages a setup program at once, an applier, a start-up
// coordinator and a synchronizer without a fetcher (its cycle reports a failed request).
struct StepRig {
    // Starts at kStart and moves only through Advance, so scheduler times are exact.
    platform::FakeClock clock{kStart};
    std::vector<std::string> log;
    // One sink shared by the applier, coordinator, synchronizer and step, so the log keeps their
    // lines in call order.
    LogCallback sink = [this](const std::string& line) { log.push_back(line); };
    // Built in the constructor because it needs the sources and a lambda reading this rig's clock.
    std::unique_ptr<StatusUpdateScheduler> scheduler;
    StatusResultApplier applier{sink};
    PolicyCacheCoordinator coordinator{nullptr, sink};
    PolicySynchronizer synchronizer{nullptr, nullptr, nullptr, sink, clock};
    // These four are bound by reference into the cache argument of each Run.
    PolicyCacheAccess access;
    std::mutex runMutex;
    PolicyCacheTimes times;
    EnforcementFlags flags;
    // Counts how often the step asks for an enforcement client; a count above zero means the cache
    // or policy work was reached.
    int clientRequests = 0;
    // Counts reports to the sync observer, which arrive from the synchronizer's cycle.
    int syncReports = 0;
    int connects = 0;
    bool connectAnswer = false;
    // Returned by value from the enforcement-state callback on each call, so a case can set it
    // before Run.
    EnforcementRuntimeState enforcement;
    bool launchAnswer = true;
    WorkLoopPassCallbacks callbacks;

    StepRig() {
        StatusPollSources sources;
        sources.updateCheck = [](const std::string&) { return std::optional<std::string>("4.0.7.0"); };
        sources.updateDownload = [](const std::string&, const std::filesystem::path&) { return true; };
        // No sync request taker and a delay of 0. The poll runs because no poll came before, and
        // the update check falls on the same poll.
        scheduler = std::make_unique<StatusUpdateScheduler>(
            std::move(sources), "computer", "4.0.6.0", "QVSkyAPI_Setup.exe", [this] { return clock.UnixSeconds(); },
            nullptr, 0);
        // A failed launch carries the reason "no monitor", which ends up in the logged failure
        // line.
        callbacks.updateLauncher = [this](const std::filesystem::path&) {
            return LaunchUpdateResult{launchAnswer, launchAnswer ? "" : "no monitor"};
        };
        // Hands out an empty client pointer; only the count of requests matters here.
        callbacks.clientProvider = [this] {
            ++clientRequests;
            return std::shared_ptr<agent_contract::IEnforcementClient>();
        };
        callbacks.observer = [this](agent_contract::SyncState, const std::string&) { ++syncReports; };
        callbacks.enforcementState = [this] { return enforcement; };
        callbacks.connector = [this] {
            ++connects;
            return connectAnswer;
        };
    }

    // The brace list builds the step's cache argument from a null cache and the rig's access,
    // mutex, times and flags.
    WorkLoopIterationOutcome Run(StatusSyncStep& step) {
        return step.Run("computer", "4.0.6.0", {nullptr, access, runMutex, times, flags}, callbacks);
    }
};

// Without a working launcher the staged update cannot be handed off. The step is expected to
// return Continue and carry on.
TEST(StatusSyncStepTest, FailedHandOffDefersTheCheckAndGoesOnWithCacheAndPolicyWork) {
    StepRig rig;
    rig.launchAnswer = false;
    StatusSyncStep step(rig.scheduler.get(), &rig.applier, nullptr, &rig.coordinator, &rig.synchronizer, rig.sink);
    // Moves the first poll to kStart + 7, so the deferred time below can be told apart from kStart
    // + 300.
    rig.clock.Advance(std::chrono::seconds(7));
    EXPECT_EQ(rig.Run(step), WorkLoopIterationOutcome::Continue);
    // The successful check had set kStart + 7 + 21600; the failed hand-off replaces it with
    // DeferUpdateCheck's now + 300.
    EXPECT_EQ(rig.scheduler->NextUpdateCheckAt(), kStart + 7 + 300);
    // The hand-off line is the first one logged, before any cache or policy lines.
    EXPECT_EQ(rig.log.front(), "StatusSync: Update hand-off failed: no monitor");
    // Both counters show the cache and policy work still ran after the failed hand-off.
    EXPECT_GE(rig.clientRequests, 1);
    EXPECT_EQ(rig.syncReports, 1);
}

// With the default launcher accepting, the hand-off ends the pass. Neither a client request nor a
// sync report may follow.
TEST(StatusSyncStepTest, HandOffEndsTheLoopBeforeCacheAndPolicyWork) {
    StepRig rig;
    StatusSyncStep step(rig.scheduler.get(), &rig.applier, nullptr, &rig.coordinator, &rig.synchronizer, rig.sink);
    EXPECT_EQ(rig.Run(step), WorkLoopIterationOutcome::Exit);
    EXPECT_EQ(rig.clientRequests, 0);
    EXPECT_EQ(rig.syncReports, 0);
}

// Each flag says whether that part is given to the step; false passes a null pointer or empty
// callbacks.
struct MissingCase {
    const char* name;
    bool scheduler;
    bool applier;
    bool coordinator;
    bool synchronizer;
    bool callbacks;
};

class StatusSyncStepMissingTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(StatusSyncStepMissingTest, SkipsWhatIsMissingAndGoesOn) {
    const MissingCase& c = GetParam();
    StepRig rig;
    // A staged update then fails its hand-off rather than ending the loop, so every row can expect
    // Continue.
    rig.launchAnswer = false;
    // Empties every callback, including the launcher and the observer.
    if (!c.callbacks) rig.callbacks = {};
    // The log sink is null here as well, so logging must also be skippable.
    StatusSyncStep step(c.scheduler ? rig.scheduler.get() : nullptr, c.applier ? &rig.applier : nullptr, nullptr,
                        c.coordinator ? &rig.coordinator : nullptr, c.synchronizer ? &rig.synchronizer : nullptr,
                        nullptr);
    EXPECT_EQ(rig.Run(step), WorkLoopIterationOutcome::Continue);
    // A sync report needs both the synchronizer to run its cycle and the callbacks to hold the
    // observer.
    EXPECT_EQ(rig.syncReports, c.synchronizer && c.callbacks ? 1 : 0);
}

const MissingCase kMissingCases[] = {
    {"Nothing", false, false, false, false, false},   {"NoCallbacks", true, true, true, true, false},
    {"NoScheduler", false, true, true, true, true},   {"NoApplier", true, false, true, true, true},
    {"NoCoordinator", true, true, false, true, true}, {"NoSynchronizer", true, true, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusSyncStepMissingTest, ::testing::ValuesIn(kMissingCases),
                         [](const auto& test) { return std::string(test.param.name); });

// connects is the expected connector calls per pass. driverCalls and lines are what each single
// pass must produce.
struct ReconnectCase {
    const char* name;
    EnforcementRuntimeState state;
    bool connectAnswer;
    int connects;
    bool connectedAfter;
    std::vector<std::string> driverCalls;
    std::vector<std::string> lines;
};

class StatusSyncStepReconnectTest : public ::testing::TestWithParam<ReconnectCase> {};

const char kReconnect[] = "StatusSync: Protection is on but the driver is not connected - connecting the driver now";

// The reconnect at the end of the step, with a cache of two address and one domain entries: a new
// connection is loaded from the cache before it counts as holding it, although no cloud reply came
// (the synchronizer's cycle fails here).
TEST_P(StatusSyncStepReconnectTest, TriesOnceAPassWhenProtectionIsOnAndTheDriverIsNot) {
    const ReconnectCase& c = GetParam();
    StepRig rig;
    rig.enforcement = c.state;
    rig.connectAnswer = c.connectAnswer;
    // The folder holds the cache file for this case only.
    platform::test::TempFolder folder;
    WindowsPersistentPolicyCache backend(folder.Utf8(), nullptr);
    const auto cache = backend.CreateCache();
    ASSERT_TRUE(cache->CreateNew(backend.CachePath()));
    // Two address entries and one domain entry; the ConnectSucceeds row expects these counts in
    // the driver's load calls.
    ASSERT_TRUE(cache->AppendIp({1, 2}) && cache->AppendIp({3, 4}) && cache->AppendDomain({5, 6}));
    ASSERT_TRUE(cache->StoreDigest());
    const auto driver = std::make_shared<agent_contract::testing::RecordingEnforcementClient>();
    // Every client request now returns the recording driver, so cache loads show up in its calls.
    rig.callbacks.clientProvider = [driver] { return driver; };
    // A coordinator backed by an EnforcementSynchronizer, so loading the cache reaches the driver.
    EnforcementSynchronizer loads(rig.sink);
    PolicyCacheCoordinator ensure(&loads, rig.sink);
    // No scheduler or applier: the pass does only cache, policy and reconnect work.
    StatusSyncStep step(nullptr, nullptr, nullptr, &ensure, &rig.synchronizer, rig.sink);
    // Two passes show the connector is tried on each pass, since the expected count grows as
    // connects times pass.
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        rig.log.clear();
        driver->calls.clear();
        // Reset each pass because the first pass may mark the driver connected, and the second
        // pass must start from the case's state.
        rig.flags.enforcementConnected = c.state.connected;
        EXPECT_EQ(step.Run("computer", "4.0.6.0", {cache.get(), rig.access, rig.runMutex, rig.times, rig.flags},
                           rig.callbacks),
                  WorkLoopIterationOutcome::Continue);
        EXPECT_EQ(rig.connects, c.connects * pass);
        EXPECT_EQ(rig.flags.enforcementConnected, c.connectedAfter);
        EXPECT_EQ(driver->calls, c.driverCalls);
        std::vector<std::string> stepLines;
        for (const std::string& line : rig.log) {
            // rfind at position 0 is a prefix test. It keeps the step's own lines and drops those
            // of the coordinator and synchronizer.
            if (line.rfind("StatusSync:", 0) == 0) stepLines.push_back(line);
        }
        EXPECT_EQ(stepLines, c.lines);
    }
}

// In ConnectSucceeds the driver is cleared, loaded with 2 address and 1 domain entries, then asked
// for its counts. ConnectFails makes no driver call at all.
const ReconnectCase kReconnectCases[] = {
    {"ProtectionOff", {false, false}, true, 0, false, {}, {}},
    {"AlreadyConnected", {true, true}, true, 0, true, {}, {}},
    {"ConnectSucceeds",
     {true, false},
     true,
     1,
     true,
     {"ClearHashes", "AddIpHashArray 2", "AddDomainHashArray 1", "GetHashCounts"},
     {kReconnect, "StatusSync: Driver connected - loading the policy cache into it"}},
    {"ConnectFails", {true, false}, false, 1, false, {}, {kReconnect, "StatusSync: Connecting the driver failed"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusSyncStepReconnectTest, ::testing::ValuesIn(kReconnectCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qvsky::service
