// The agent state model on fake callbacks and a recording event sink (and, for the credential, the
// real runtime configuration over a file): the protection states, the status flags on the wire, the
// pause rules, what each request hands on and publishes, and the progress of a requested sync,
// also when requests and reports overlap.
#include "service/core/agent_state_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/record_encoders.h"
#include "platform/clock/clock_fake.h"
#include "platform/file/file.h"
#include "platform/testing/test_support.h"
#include "service/common/settings/config_manager.h"

namespace qvsky::service {
namespace {

using agent_contract::AgentConfiguration;
using agent_contract::AgentEvent;
using agent_contract::AgentEventKind;
using agent_contract::ProtectionState;
using agent_contract::StatisticsSnapshot;
using agent_contract::SyncState;

// The fake clock's reading in every test. Deadlines in the cases are counted from it, so kNow +
// 3600 lies exactly one hour ahead.
constexpr int64_t kNow = 1'000'000;
// Fields in the order the cases read them: pausing allowed, at most 3600 seconds, and no pause
// until resumed. With it, kNow + 3600 is accepted and kNow + 3601 or any negative deadline is
// refused.
constexpr ProtectionPausePolicy kHourNoIndefinite{true, 3600, false};

// Collects every published event under a mutex, because the threaded tests publish from several
// threads at once. A mutex member makes it non-copyable, so the fixture hands it to the model
// through std::ref.
class RecordingSink {
public:
    void operator()(const AgentEvent& event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Returns everything collected since the last call and leaves the list empty, so each check
    // sees only the events of the step just taken.
    std::vector<AgentEvent> Take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<AgentEvent> events_;
};

// Counts the events of one kind. The sync tests compare such counts instead of whole sequences,
// since their order depends on thread timing.
size_t CountKind(const std::vector<AgentEvent>& events, AgentEventKind kind) {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [kind](const AgentEvent& event) { return event.kind == kind; }));
}

// Fakes behind every callback; each test changes what it needs before building the model.
class AgentStateModelTest : public testing::Test {
protected:
    // Each fake appends its own name to calls_, so tests can compare which callbacks ran and in
    // what order. calls_ is a plain vector, which is why the threaded tests null the fakes that
    // would write to it.
    AgentStateModelTest() : clock_(kNow) {
        snapshot_.agentRunning = true;
        // Hands out a copy of snapshot_ on every call. A change to snapshot_ after the model is
        // built therefore shows in the next query, as the second half of
        // StatusCopiesTheSnapshotNormalised relies on.
        callbacks_.snapshotProvider = [this] { return snapshot_; };
        callbacks_.statisticsProjection = [this](const AgentServiceSnapshot&) { return statistics_; };
        // Records the configuration as received, copies the prepared update_ into the out
        // parameter and answers applierAnswer_. Setting update_ or applierAnswer_ steers what the
        // model sees after an apply.
        callbacks_.configurationApplier = [this](const AgentConfiguration& configuration, RuntimeConfigUpdate& out) {
            calls_.push_back("apply");
            applied_.push_back(configuration);
            out = update_;
            return applierAnswer_;
        };
        callbacks_.configStateListener = [this](const RuntimeConfigState& state) {
            calls_.push_back("listener");
            heard_.push_back(state);
        };
        callbacks_.wakeRequest = [this] { calls_.push_back("wake"); };
        callbacks_.statusCacheReset = [this] { calls_.push_back("statusReset"); };
        callbacks_.statisticsCacheReset = [this] { calls_.push_back("statisticsReset"); };
        callbacks_.autostartSetter = [this](bool automatic) {
            calls_.push_back(automatic ? "autostart on" : "autostart off");
            return switchAnswer_;
        };
        callbacks_.protectionSwitch = [this](bool on) {
            calls_.push_back(on ? "switch on" : "switch off");
            return switchAnswer_;
        };
        // Records nothing, so calls_ shows only the cache resets around a sync request.
        // syncAnswer_ decides whether the request counts as accepted.
        callbacks_.syncRequest = [this] { return syncAnswer_; };
        // std::ref makes the model's copy of the callback write into this fixture's sink_. A
        // copied sink would collect events nobody reads, and the mutex member forbids the copy
        // anyway.
        callbacks_.eventSink = std::ref(sink_);
        callbacks_.displayPreferencesApplier = [this](const agent_contract::DesktopDisplayPreferences& preferences,
                                                      RuntimeConfigUpdate& out) {
            calls_.push_back("display");
            preferences_.push_back(preferences);
            out = update_;
            return applierAnswer_;
        };
    }

    // Builds the model on first use, so a test can change callbacks_ and the fakes first. The
    // model keeps its own copy of the callbacks, so changes to callbacks_ after this call have no
    // effect.
    AgentStateModel& Model() {
        if (!model_) model_.emplace(callbacks_, clock_);
        return *model_;
    }

    platform::FakeClock clock_;
    AgentServiceSnapshot snapshot_;
    StatisticsSnapshot statistics_;
    RuntimeConfigUpdate update_;
    bool applierAnswer_ = true;
    bool switchAnswer_ = true;
    bool syncAnswer_ = true;
    std::vector<std::string> calls_;
    std::vector<AgentConfiguration> applied_;
    std::vector<RuntimeConfigState> heard_;
    std::vector<agent_contract::DesktopDisplayPreferences> preferences_;
    RecordingSink sink_;
    AgentStateModel::Callbacks callbacks_;
    // Held in an optional because the model can be neither copied nor assigned; emplace constructs
    // it in place.
    std::optional<AgentStateModel> model_;
};

// --- the protection state and its text -------------------------------------------------------

struct ProtectionCase {
    const char* name;
    bool agentRunning;
    bool protectionEnabled;
    int64_t pausedUntil;
    bool enforcementAvailable;
    ProtectionState state;
    const char* text;
    int64_t reportedPause;
};

class ProtectionStateTest : public AgentStateModelTest, public testing::WithParamInterface<ProtectionCase> {};

// Feeds one snapshot per case through GetStatus and checks the state, its text and the pause
// deadline the status reports.
TEST_P(ProtectionStateTest, StateTextAndPause) {
    const ProtectionCase& c = GetParam();
    snapshot_.agentRunning = c.agentRunning;
    snapshot_.protectionEnabled = c.protectionEnabled;
    snapshot_.protectionPausedUntilUnixSeconds = c.pausedUntil;
    snapshot_.enforcementAvailable = c.enforcementAvailable;
    const auto status = Model().GetStatus();
    EXPECT_EQ(status.protectionState, c.state);
    EXPECT_EQ(status.statusText, c.text);
    EXPECT_EQ(status.protectionPausedUntilUnixSeconds, c.reportedPause);
}

// Order of precedence: an agent that is not running is Not Protected whatever else holds.
// Switched-off protection beats a pause, although the pause deadline is still reported. A pause
// beats a missing driver, and only running, on, unpaused and connected gives Protected. Any
// negative deadline is reported as -1, as -7 shows.
const ProtectionCase kProtectionCases[] = {
    {"RunningOnConnected", true, true, 0, true, ProtectionState::Protected, "Protected", 0},
    {"RunningOnNotConnected", true, true, 0, false, ProtectionState::Degraded, "Degraded", 0},
    {"PausedUntilResumed", true, true, -1, true, ProtectionState::Paused, "Paused", -1},
    {"AnyNegativePauseIsUntilResumed", true, true, -7, false, ProtectionState::Paused, "Paused", -1},
    {"TimedPause", true, true, kNow + 60, false, ProtectionState::Paused, "Paused", kNow + 60},
    {"SwitchedOff", true, false, 0, true, ProtectionState::NotProtected, "Not Protected", 0},
    {"SwitchedOffDuringPause", true, false, -1, false, ProtectionState::NotProtected, "Not Protected", -1},
    {"NotRunning", false, true, 0, true, ProtectionState::NotProtected, "Not Protected", 0},
};
// Uses each case's name as the test's suffix, so a failure names the state that broke.
INSTANTIATE_TEST_SUITE_P(States, ProtectionStateTest, testing::ValuesIn(kProtectionCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- the eight flags, each from its own source, in wire order --------------------------------

constexpr size_t kFirstFlagOffset = 16;  // after protection, sync, update and identity states

// wirePosition is the index of the single flag byte the case expects set, counted from
// kFirstFlagOffset.
struct FlagCase {
    const char* name;
    std::function<void(AgentServiceSnapshot&)> set;
    int wirePosition;  // -1: no flag set
};

class StatusFlagTest : public AgentStateModelTest, public testing::WithParamInterface<FlagCase> {};

// Starts from default values and clears the fields that default to true. The encoded status then
// has all eight flag bytes at zero before the case sets its one field.
TEST_P(StatusFlagTest, OnlyItsOwnFlagIsSetOnTheWire) {
    const FlagCase& c = GetParam();
    snapshot_ = {};
    snapshot_.showBlockNotifications = false;
    snapshot_.protectionEnabled = false;
    snapshot_.launchAtStartupSupported = false;
    c.set(snapshot_);
    // Goes through the real encoder, so the checks cover the byte layout the desktop reads rather
    // than the record in memory.
    const auto payload = agent_contract::EncodeAgentStatus(Model().GetStatus());
    // Asserted before indexing, so a short payload fails the test instead of being read past its
    // end.
    ASSERT_GE(payload.size(), kFirstFlagOffset + 8);
    for (int position = 0; position < 8; ++position) {
        SCOPED_TRACE(position);
        EXPECT_EQ(payload[kFirstFlagOffset + position], position == c.wirePosition ? 1 : 0);
    }
}

// Position 5 is the credential's presence: a credential of only spaces, tabs and line breaks is
// trimmed to nothing and sets no flag.
const FlagCase kFlagCases[] = {
    {"AgentRunning", [](AgentServiceSnapshot& s) { s.agentRunning = true; }, 0},
    {"EnforcementAvailable", [](AgentServiceSnapshot& s) { s.enforcementAvailable = true; }, 1},
    {"Notifications", [](AgentServiceSnapshot& s) { s.showBlockNotifications = true; }, 2},
    {"DebugMode", [](AgentServiceSnapshot& s) { s.debugMode = true; }, 3},
    {"VerboseMode", [](AgentServiceSnapshot& s) { s.verboseMode = true; }, 4},
    {"CredentialPresent", [](AgentServiceSnapshot& s) { s.clientCredential = "token-1"; }, 5},
    {"BlankCredentialIsNone", [](AgentServiceSnapshot& s) { s.clientCredential = " \t\r\n"; }, -1},
    {"LaunchAtStartupSupported", [](AgentServiceSnapshot& s) { s.launchAtStartupSupported = true; }, 6},
    {"LaunchAtStartupEnabled", [](AgentServiceSnapshot& s) { s.launchAtStartupEnabled = true; }, 7},
};
INSTANTIATE_TEST_SUITE_P(Flags, StatusFlagTest, testing::ValuesIn(kFlagCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Each text field arrives padded and must come out trimmed. The pause policy forbids pausing, and
// the status then reports a maximum of 0 and no pause until resumed, although the policy still
// holds 3600 and true. With no sync requested the state is Idle.
TEST_F(AgentStateModelTest, StatusCopiesTheSnapshotNormalised) {
    snapshot_.deviceIdentity = "  ABCDEF \n";
    snapshot_.platformAgentName = " QVSkyAPI ";
    snapshot_.agentVersion = "4.0.6.0\t";
    snapshot_.availableUpdateVersion = " 4.0.7.0 ";
    snapshot_.updateState = agent_contract::UpdateState::Available;
    snapshot_.lastUpdateCheckAtUnixSeconds = 500;
    snapshot_.lastSuccessfulUpdateCheckAtUnixSeconds = 400;
    snapshot_.activeQuarantineCount = 3;
    snapshot_.pendingQuarantineCount = 1;
    snapshot_.rdpBruteForceQuarantineCount = 3;
    snapshot_.protectionPausePolicy = {false, 3600, true};
    const auto status = Model().GetStatus();
    EXPECT_EQ(status.deviceIdentity, "ABCDEF");
    EXPECT_EQ(status.deviceIdentityState, agent_contract::DeviceIdentityState::Present);
    EXPECT_EQ(status.platformAgentName, "QVSkyAPI");
    EXPECT_EQ(status.agentVersion, "4.0.6.0");
    EXPECT_EQ(status.availableUpdateVersion, "4.0.7.0");
    EXPECT_EQ(status.updateState, agent_contract::UpdateState::Available);
    EXPECT_EQ(status.lastUpdateCheckAtUnixSeconds, 500);
    EXPECT_EQ(status.lastSuccessfulUpdateCheckAtUnixSeconds, 400);
    EXPECT_EQ(status.activeQuarantineCount, 3u);
    EXPECT_EQ(status.pendingQuarantineCount, 1u);
    EXPECT_EQ(status.rdpBruteForceQuarantineCount, 3u);
    EXPECT_FALSE(status.protectionPauseAllowed);
    EXPECT_EQ(status.protectionPauseMaxSeconds, 0u) << "a forbidden pause has no length";
    EXPECT_FALSE(status.protectionPauseIndefiniteAllowed);
    EXPECT_EQ(status.syncState, SyncState::Idle);

    // Changing the fixture snapshot after the first query is enough, since the provider is read
    // again for each query. An identity that trims to empty reports None.
    snapshot_.deviceIdentity = " ";
    EXPECT_EQ(Model().GetStatus().deviceIdentityState, agent_contract::DeviceIdentityState::None);
}

// A model with no callbacks at all answers from a default snapshot. agentRunning is false, so the
// state is Not Protected. The default pause policy allows pausing for up to 604800 seconds, which
// is seven days, and allows a pause until resumed.
TEST_F(AgentStateModelTest, WithoutProvidersTheQueriesAnswerTheDefaults) {
    AgentStateModel model({}, clock_);
    const auto status = model.GetStatus();
    EXPECT_EQ(status.protectionState, ProtectionState::NotProtected);
    EXPECT_EQ(status.statusText, "Not Protected");
    EXPECT_TRUE(status.notificationsEnabled);
    EXPECT_TRUE(status.launchAtStartupSupported);
    EXPECT_TRUE(status.protectionPauseAllowed);
    EXPECT_EQ(status.protectionPauseMaxSeconds, 604800u);
    EXPECT_TRUE(status.protectionPauseIndefiniteAllowed);
    EXPECT_EQ(model.GetConfiguration(), AgentConfiguration{});
    EXPECT_EQ(model.GetStatistics(), StatisticsSnapshot{});
}

// The configuration query empties the credential while keeping the other settings. It
// canonicalises "  SV-se" to "sv_SE" and turns the stored deadline of -9 into -1.
TEST_F(AgentStateModelTest, ConfigurationRecordNeverCarriesTheCredential) {
    snapshot_.clientCredential = "secret-credential";
    snapshot_.languageCode = "  SV-se";
    snapshot_.debugMode = true;
    snapshot_.showBlockNotifications = false;
    snapshot_.localProtectionPausedUntilUnixSeconds = -9;
    const auto configuration = Model().GetConfiguration();
    EXPECT_EQ(configuration.clientCredential, "");
    EXPECT_EQ(configuration.languageCode, "sv_SE");
    EXPECT_TRUE(configuration.debugMode);
    EXPECT_FALSE(configuration.verboseMode);
    EXPECT_FALSE(configuration.showBlockNotifications);
    EXPECT_EQ(configuration.localProtectionPausedUntilUnixSeconds, -1);
}

// --- the pause request -------------------------------------------------------------------------

struct PauseCase {
    const char* name;
    ProtectionPausePolicy policy;
    int64_t deadline;
    bool accepted;
    int64_t saved;
};

class PauseRequestTest : public AgentStateModelTest, public testing::WithParamInterface<PauseCase> {};

// Credential, language and verbose mode are set in the snapshot to show what the pause hands on.
// It is a whole configuration built from the current snapshot, normalised, with the credential
// emptied and only the deadline replaced.
TEST_P(PauseRequestTest, PolicyDecidesAndTheDeadlineIsSaved) {
    const PauseCase& c = GetParam();
    snapshot_.protectionPausePolicy = c.policy;
    snapshot_.clientCredential = "secret-credential";
    snapshot_.languageCode = "sv";
    snapshot_.verboseMode = true;
    EXPECT_EQ(Model().SetProtectionPause(c.deadline), c.accepted);
    const auto events = sink_.Take();
    if (!c.accepted) {
        EXPECT_TRUE(applied_.empty()) << "a refused pause saves nothing";
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(applied_[0].localProtectionPausedUntilUnixSeconds, c.saved);
    EXPECT_EQ(applied_[0].clientCredential, "") << "the store keeps the credential it holds";
    EXPECT_EQ(applied_[0].languageCode, "sv_SE");
    EXPECT_TRUE(applied_[0].verboseMode);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, AgentEventKind::SettingsUpdated);
}

// A timed deadline must lie strictly after now and at most the policy's maximum ahead: kNow + 3600
// passes, while kNow + 3601, kNow and kNow - 1 fail. Resuming with 0 always passes. A negative
// deadline passes only when a pause until resumed is allowed, and is saved as -1. A maximum of 0
// rules out every timed pause.
const PauseCase kPauseCases[] = {
    {"HourWithinPolicy", kHourNoIndefinite, kNow + 3600, true, kNow + 3600},
    {"OneSecondBeyondPolicy", kHourNoIndefinite, kNow + 3601, false, 0},
    {"IndefiniteNotAllowed", kHourNoIndefinite, -5, false, 0},
    {"OneSecondAgo", kHourNoIndefinite, kNow - 1, false, 0},
    {"EqualToNow", kHourNoIndefinite, kNow, false, 0},
    {"ResumeAlwaysAllowed", kHourNoIndefinite, 0, true, 0},
    {"ResumeWhenPausingForbidden", {false, 3600, true}, 0, true, 0},
    {"TimedWhenPausingForbidden", {false, 3600, true}, kNow + 10, false, 0},
    {"IndefiniteWhenPausingForbidden", {false, 3600, true}, -1, false, 0},
    {"IndefiniteAllowedSavedAsMinusOne", {true, 3600, true}, -5, true, -1},
    {"NoTimedPauseWithZeroMaximum", {true, 0, true}, kNow + 1, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Deadlines, PauseRequestTest, testing::ValuesIn(kPauseCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct PauseEffectCase {
    const char* name;
    int64_t deadline;
    bool deadlineChanged;
    std::vector<std::string> calls;
};

class PauseEffectTest : public AgentStateModelTest, public testing::WithParamInterface<PauseEffectCase> {};

// The prepared update reports a change and carries the marker 4242, so the listener can be checked
// to receive update.state as the applier left it.
TEST_P(PauseEffectTest, ResumingSwitchesProtectionOnOnlyWhenTheDeadlineMoved) {
    const PauseEffectCase& c = GetParam();
    update_.changed = true;
    update_.pauseDeadlineChanged = c.deadlineChanged;
    update_.state.protectionPausedUntilUnixSeconds = 4242;
    ASSERT_TRUE(Model().SetProtectionPause(c.deadline));
    EXPECT_EQ(calls_, c.calls);
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].protectionPausedUntilUnixSeconds, 4242);
}

// Switch on runs only for a resume that moved the deadline, after the listener and before the
// wake. A resume that moved nothing neither switches nor wakes. A pause that moved the deadline
// wakes the work loop but never switches.
const PauseEffectCase kPauseEffectCases[] = {
    {"ResumeThatChangedTheDeadline", 0, true, {"apply", "listener", "switch on", "wake"}},
    {"ResumeWithoutChange", 0, false, {"apply", "listener"}},
    {"PauseThatChangedTheDeadline", kNow + 60, true, {"apply", "listener", "wake"}},
    {"IndefinitePauseThatChangedTheDeadline", -1, true, {"apply", "listener", "wake"}},
};
INSTANTIATE_TEST_SUITE_P(Effects, PauseEffectTest, testing::ValuesIn(kPauseEffectCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- the other requests: what they hand on and publish ---------------------------------------

TEST_F(AgentStateModelTest, SetConfigurationSendsACleanRecordAndWakesOnlyForANewDeadline) {
    // Statistics are prepared (first field the threat count, second the fetch time) only to show
    // that a settings event leaves them out even when they are available.
    statistics_ = {12, kNow};
    // Runs the same request twice with the model built once. The only difference between runs is
    // whether the applier reports a moved deadline.
    for (const bool deadlineChanged : {false, true}) {
        SCOPED_TRACE(deadlineChanged);
        calls_.clear();
        applied_.clear();
        update_.pauseDeadlineChanged = deadlineChanged;
        AgentConfiguration requested;
        // Every field is unclean: the forged credential must reach the applier empty, " SV_se " as
        // "sv_SE", and -30 as -1.
        requested.clientCredential = "forged-credential";
        requested.languageCode = " SV_se ";
        requested.localProtectionPausedUntilUnixSeconds = -30;
        requested.debugMode = true;
        ASSERT_TRUE(Model().SetConfiguration(requested));
        ASSERT_EQ(applied_.size(), 1u);
        EXPECT_EQ(applied_[0].clientCredential, "");
        EXPECT_EQ(applied_[0].languageCode, "sv_SE");
        EXPECT_EQ(applied_[0].localProtectionPausedUntilUnixSeconds, -1);
        EXPECT_TRUE(applied_[0].debugMode);
        const std::vector<std::string> expected = deadlineChanged
                                                      ? std::vector<std::string>{"apply", "listener", "wake"}
                                                      : std::vector<std::string>{"apply", "listener"};
        EXPECT_EQ(calls_, expected);
        const auto events = sink_.Take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, AgentEventKind::SettingsUpdated);
        EXPECT_TRUE(events[0].configuration && events[0].status);
        EXPECT_FALSE(events[0].statistics) << "a settings change carries no statistics";
    }
}

// "  svenska" is trimmed and canonicalised to "sv_SE", so the language name is mapped as well as
// the tag. The listener hears the update once, and a single settings event follows.
TEST_F(AgentStateModelTest, SetDisplayPreferencesNormalisesTheLanguage) {
    ASSERT_TRUE(Model().SetDisplayPreferences({"  svenska", false}));
    ASSERT_EQ(preferences_.size(), 1u);
    EXPECT_EQ(preferences_[0].languageCode, "sv_SE");
    EXPECT_FALSE(preferences_[0].showBlockNotifications);
    EXPECT_EQ(heard_.size(), 1u);
    const auto events = sink_.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, AgentEventKind::SettingsUpdated);
}

// Which members an event carries, as its section mask would say.
std::string Sections(const AgentEvent& event) {
    std::string sections;
    if (event.status) sections += "status ";
    if (event.configuration) sections += "configuration ";
    if (event.statistics) sections += "statistics ";
    // Block notices and log entries share one label, since none of the requests tested here should
    // produce either.
    if (event.blockNotice || event.logEntry) sections += "other ";
    return sections;
}

struct RequestCase {
    const char* name;
    std::function<bool(AgentStateModel&)> request;
    AgentEventKind kind;
    std::string sections;
    std::string call;
};

class RequestEventTest : public AgentStateModelTest, public testing::WithParamInterface<RequestCase> {};

// Each request is run twice on the same model: first with every fake agreeing, which must publish
// exactly one event with empty message, then with the appliers and switches refusing, which must
// publish nothing.
TEST_P(RequestEventTest, SuccessPublishesItsEventAndRefusalNothing) {
    const RequestCase& c = GetParam();
    // The statistics are set so that leaving them out of every request's event is checked and not
    // merely the default.
    statistics_ = {99, kNow};  // fetched, yet no request of these carries it
    ASSERT_TRUE(c.request(Model()));
    const auto events = sink_.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(Sections(events[0]), c.sections);
    EXPECT_EQ(events[0].message, "");
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), c.call), calls_.end());

    // The autostart setter answers switchAnswer_ as well, so this one line makes every request in
    // the table refuse.
    applierAnswer_ = switchAnswer_ = false;
    calls_.clear();
    EXPECT_FALSE(c.request(Model()));
    EXPECT_TRUE(sink_.Take().empty());
    // A refused change must not reach the listener and must not wake the work loop.
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "listener"), 0) << "a refused change is not applied";
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "wake"), 0);
}

// Settings requests publish SettingsUpdated with status and configuration. The protection switch
// publishes ProtectionStateChanged with the status only. Autostart publishes StatusUpdated with
// the status only.
const RequestCase kRequestCases[] = {
    {"SetConfiguration", [](AgentStateModel& m) { return m.SetConfiguration({}); }, AgentEventKind::SettingsUpdated,
     "status configuration ", "apply"},
    {"SetDisplayPreferences", [](AgentStateModel& m) { return m.SetDisplayPreferences({}); },
     AgentEventKind::SettingsUpdated, "status configuration ", "display"},
    {"SetProtectionPause", [](AgentStateModel& m) { return m.SetProtectionPause(kNow + 60); },
     AgentEventKind::SettingsUpdated, "status configuration ", "apply"},
    {"SwitchOn", [](AgentStateModel& m) { return m.SetProtectionEnabled(true); },
     AgentEventKind::ProtectionStateChanged, "status ", "switch on"},
    {"SwitchOff", [](AgentStateModel& m) { return m.SetProtectionEnabled(false); },
     AgentEventKind::ProtectionStateChanged, "status ", "switch off"},
    {"AutostartOn", [](AgentStateModel& m) { return m.SetServiceAutostart(true); }, AgentEventKind::StatusUpdated,
     "status ", "autostart on"},
    {"AutostartOff", [](AgentStateModel& m) { return m.SetServiceAutostart(false); }, AgentEventKind::StatusUpdated,
     "status ", "autostart off"},
};
INSTANTIATE_TEST_SUITE_P(Requests, RequestEventTest, testing::ValuesIn(kRequestCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Only the sink and the snapshot provider remain. Every change, both kinds of pause and the sync
// request then return false and publish nothing. A refused sync request must not leave the state
// at Running either.
TEST_F(AgentStateModelTest, MissingCallbacksRefuseEveryChange) {
    callbacks_ = {};
    callbacks_.eventSink = std::ref(sink_);
    callbacks_.snapshotProvider = [this] { return snapshot_; };
    auto& model = Model();
    EXPECT_FALSE(model.SetConfiguration({}));
    EXPECT_FALSE(model.SetDisplayPreferences({}));
    EXPECT_FALSE(model.SetProtectionPause(0));
    EXPECT_FALSE(model.SetProtectionPause(kNow + 60));
    EXPECT_FALSE(model.SetProtectionEnabled(true));
    EXPECT_FALSE(model.SetServiceAutostart(true));
    EXPECT_FALSE(model.RequestSync());
    EXPECT_TRUE(sink_.Take().empty());
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Idle);
}

// With no sink, events are dropped but the callbacks still run in order. The timed pause adds no
// wake because the prepared update reports no moved deadline. Sync progress is still tracked: a
// request shows Running and the next report returns it to Idle.
TEST_F(AgentStateModelTest, WithoutASinkEveryRequestStillActs) {
    callbacks_.eventSink = nullptr;
    auto& model = Model();
    EXPECT_TRUE(model.SetConfiguration({}));
    EXPECT_TRUE(model.SetDisplayPreferences({}));
    EXPECT_TRUE(model.SetProtectionPause(kNow + 60));
    EXPECT_TRUE(model.SetProtectionEnabled(false));
    EXPECT_TRUE(model.SetServiceAutostart(true));
    EXPECT_EQ(calls_, (std::vector<std::string>{"apply", "listener", "display", "listener", "apply", "listener",
                                                "switch off", "autostart on"}));
    EXPECT_TRUE(model.RequestSync());
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Running);
    model.OnSyncState(SyncState::Succeeded, "Sync completed");
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Idle);
    syncAnswer_ = false;
    EXPECT_FALSE(model.RequestSync());
}

// --- the credential's road through the real runtime configuration ---------------------------

TEST(AgentStateModelStoreTest, TheCredentialNeverLeavesAndIsNeverReplaced) {
    platform::test::TempFolder folder;
    const std::string path = folder.Utf8(kConfigFileName);
    ASSERT_TRUE(platform::AppendToFile(path, R"({"clientCredential":"stored-secret","languageCode":"en_GB"})"));
    platform::FakeClock clock(kNow);
    ConfigManager store(nullptr, nullptr);
    RuntimeConfigCoordinator coordinator(&store, path, nullptr, clock);
    RuntimeConfigState loaded;
    ASSERT_TRUE(coordinator.Reload(loaded));

    RecordingSink sink;
    AgentStateModel::Callbacks callbacks;
    // Reads the store on every call, so the queries after the two changes show what the
    // coordinator actually kept.
    callbacks.snapshotProvider = [&] {
        AgentServiceSnapshot snapshot;
        snapshot.clientCredential = store.GetConfiguredText();
        snapshot.languageCode = store.GetLanguageCode();
        snapshot.debugMode = store.debugMode;
        snapshot.localProtectionPausedUntilUnixSeconds = store.localProtectionPausedUntilUnixSeconds;
        return snapshot;
    };
    callbacks.configurationApplier = [&](const AgentConfiguration& configuration, RuntimeConfigUpdate& out) {
        return coordinator.ApplyAgentConfiguration(configuration, out);
    };
    callbacks.eventSink = std::ref(sink);
    AgentStateModel model(std::move(callbacks), clock);

    AgentConfiguration requested;
    requested.clientCredential = "forged-secret";
    requested.debugMode = true;
    requested.languageCode = "sv_SE";
    ASSERT_TRUE(model.SetConfiguration(requested));
    // The pause goes through the same applier with a configuration built from the snapshot, whose
    // credential the model has emptied. The store must still keep its own credential.
    ASSERT_TRUE(model.SetProtectionPause(kNow + 600));

    EXPECT_EQ(store.GetConfiguredText(), "stored-secret");
    // value_or("") turns an unreadable file into an empty text, which then fails the check for the
    // stored credential.
    const std::string file = platform::ReadWholeFile(path).value_or("");
    EXPECT_NE(file.find("stored-secret"), std::string::npos);
    EXPECT_EQ(file.find("forged-secret"), std::string::npos);
    EXPECT_TRUE(store.debugMode);
    EXPECT_EQ(store.localProtectionPausedUntilUnixSeconds, kNow + 600);

    EXPECT_EQ(model.GetConfiguration().clientCredential, "");
    EXPECT_TRUE(model.GetStatus().reservedFlag) << "only the presence is reported";
    const auto events = sink.Take();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        const auto bytes = agent_contract::EncodeAgentEvent(event);
        ASSERT_FALSE(bytes.empty());
        // The encoded bytes are searched as text, so a credential copied into any field of the
        // event would be found.
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.find("stored-secret"), std::string::npos);
    }
}

// --- sync progress ---------------------------------------------------------------------------

TEST_F(AgentStateModelTest, TwoRequestsThenAFailureReport) {
    // Both requests reset the caches, but only the first announces a started sync; the second
    // finds one already pending. The started event carries only the status, which already shows
    // Running.
    auto& model = Model();
    ASSERT_TRUE(model.RequestSync());
    ASSERT_TRUE(model.RequestSync());
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "statusReset"), 2);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "statisticsReset"), 2);
    auto events = sink_.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, AgentEventKind::ProtectionUpdateStarted);
    EXPECT_EQ(events[0].message, "Sync requested");
    EXPECT_EQ(Sections(events[0]), "status ");
    EXPECT_EQ(events[0].status->syncState, SyncState::Running);
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Running);

    // The statistics are ready to be fetched, so their absence from the failure event is a
    // decision, not a gap.
    statistics_ = {5, kNow};
    // Answered by a failed event with the trimmed message and a Failed status, then by a
    // StatusUpdated event showing Idle now that nothing is pending.
    model.OnSyncState(SyncState::Failed, "  No response from data API\r\n");
    events = sink_.Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, AgentEventKind::ProtectionUpdateFailed);
    EXPECT_EQ(events[0].message, "No response from data API");
    EXPECT_EQ(Sections(events[0]), "status ") << "a failure carries no statistics";
    EXPECT_EQ(events[0].status->syncState, SyncState::Failed);
    EXPECT_EQ(events[1].kind, AgentEventKind::StatusUpdated);
    EXPECT_EQ(Sections(events[1]), "status ");
    EXPECT_EQ(events[1].status->syncState, SyncState::Idle);
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Idle);

    // The pending request was consumed: the next report is an unrequested one.
    model.OnSyncState(SyncState::Failed, "again");
    EXPECT_TRUE(sink_.Take().empty());
}

struct ReportCase {
    const char* name;
    bool requested;
    SyncState state;
    int64_t fetchedAt;
    std::vector<AgentEventKind> kinds;
    std::string firstSections;
    const char* firstMessage;
};

class SyncReportTest : public AgentStateModelTest, public testing::WithParamInterface<ReportCase> {};

// Checks the event kinds a report publishes, with and without a pending request, and what the
// first event carries.
TEST_P(SyncReportTest, EventsOfAReport) {
    const ReportCase& c = GetParam();
    // fetchedAt of 0 stands for statistics never fetched. Those cases expect the statistics to be
    // left out of the event.
    statistics_ = {777, c.fetchedAt};
    auto& model = Model();
    if (c.requested) {
        ASSERT_TRUE(model.RequestSync());
    }
    // Discards the started event of the request, so only the report's own events are compared.
    sink_.Take();
    model.OnSyncState(c.state, " Sync completed ");
    const auto events = sink_.Take();
    std::vector<AgentEventKind> kinds;
    for (const auto& event : events) kinds.push_back(event.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (!events.empty()) {
        EXPECT_EQ(Sections(events[0]), c.firstSections);
        EXPECT_EQ(events[0].message, c.firstMessage);
        if (events[0].statistics) {
            EXPECT_EQ(events[0].statistics->knownThreatCount, 777u);
        }
    }
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Idle) << "nothing pending shows idle";
}

// A requested pass ends with Completed or Failed, carrying the trimmed message, then
// StatusUpdated. A requested success attaches statistics only if they were fetched. An unrequested
// success publishes one SettingsUpdated with no message. An unrequested failure or running report
// publishes nothing.
const ReportCase kReportCases[] = {
    {"RequestedSuccessFetched",
     true,
     SyncState::Succeeded,
     kNow,
     {AgentEventKind::ProtectionUpdateCompleted, AgentEventKind::StatusUpdated},
     "status statistics ",
     "Sync completed"},
    {"RequestedSuccessNothingFetched",
     true,
     SyncState::Succeeded,
     0,
     {AgentEventKind::ProtectionUpdateCompleted, AgentEventKind::StatusUpdated},
     "status ",
     "Sync completed"},
    {"RequestedFailure",
     true,
     SyncState::Failed,
     kNow,
     {AgentEventKind::ProtectionUpdateFailed, AgentEventKind::StatusUpdated},
     "status ",
     "Sync completed"},
    {"UnrequestedSuccessFetched",
     false,
     SyncState::Succeeded,
     kNow,
     {AgentEventKind::SettingsUpdated},
     "status configuration statistics ",
     ""},
    {"UnrequestedSuccessNothingFetched",
     false,
     SyncState::Succeeded,
     0,
     {AgentEventKind::SettingsUpdated},
     "status configuration ",
     ""},
    {"UnrequestedFailure", false, SyncState::Failed, kNow, {}, "", ""},
    {"UnrequestedRunning", false, SyncState::Running, kNow, {}, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Reports, SyncReportTest, testing::ValuesIn(kReportCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The caches are reset before the work loop is asked, statistics first, so even a refused request
// drops them. No started event goes out, the state stays Idle, and a later report finds nothing
// pending.
TEST_F(AgentStateModelTest, ARefusedSyncRequestStillDropsTheCachesButAnnouncesNothing) {
    syncAnswer_ = false;
    EXPECT_FALSE(Model().RequestSync());
    EXPECT_EQ(calls_, (std::vector<std::string>{"statisticsReset", "statusReset"}));
    EXPECT_TRUE(sink_.Take().empty());
    EXPECT_EQ(Model().GetStatus().syncState, SyncState::Idle);
    Model().OnSyncState(SyncState::Failed, "x");
    EXPECT_TRUE(sink_.Take().empty()) << "nothing was pending";
}

// A request that arrives while a report's events go out belongs to the next pass: it stays
// running and pending instead of being reset to idle by the report it missed.
TEST_F(AgentStateModelTest, ARequestDuringAReportStaysRunningUntilTheNextReport) {
    // The sink requests a new sync from inside the model's own failure event, once only. This puts
    // the request between the report's first and last event.
    bool requestedAgain = false;
    callbacks_.eventSink = [this, &requestedAgain](const AgentEvent& event) {
        sink_(event);
        if (event.kind == AgentEventKind::ProtectionUpdateFailed && !requestedAgain) {
            requestedAgain = true;
            // model_ is used directly because it is already built when the report runs; the
            // request must succeed even though a report is still publishing.
            EXPECT_TRUE(model_->RequestSync());
        }
    };
    auto& model = Model();
    ASSERT_TRUE(model.RequestSync());
    model.OnSyncState(SyncState::Failed, "No response from data API");
    EXPECT_TRUE(requestedAgain);
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Running);
    auto events = sink_.Take();
    ASSERT_FALSE(events.empty());
    // Two started events, one per request. The report's closing status must show Running, because
    // the second request is still pending.
    EXPECT_EQ(CountKind(events, AgentEventKind::ProtectionUpdateStarted), 2u);
    EXPECT_EQ(events.back().kind, AgentEventKind::StatusUpdated);
    EXPECT_EQ(events.back().status->syncState, SyncState::Running);

    // The next report consumes that pending request: one completed event, and the state returns to
    // Idle.
    model.OnSyncState(SyncState::Succeeded, "Sync completed");
    events = sink_.Take();
    EXPECT_EQ(CountKind(events, AgentEventKind::ProtectionUpdateCompleted), 1u);
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Idle);
}

// --- overlapping requests and reports on several threads ------------------------------------

TEST_F(AgentStateModelTest, OverlappingRequestsAnnounceOneSync) {
    // Eight threads wait at a barrier and then request a sync together. Exactly one started event
    // may go out, and the state must end at Running.
    callbacks_.statusCacheReset = nullptr;
    callbacks_.statisticsCacheReset = nullptr;  // the fakes record into an unguarded list
    auto& model = Model();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Spin barrier: no thread requests until all eight have started, so the requests
            // really overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            EXPECT_TRUE(model.RequestSync());
        });
    }
    for (auto& thread : threads) thread.join();
    const auto events = sink_.Take();
    EXPECT_EQ(CountKind(events, AgentEventKind::ProtectionUpdateStarted), 1u);
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Running);
}

// Four requesters and one reporter run 300 rounds each against the same model. The reporter
// alternates Failed on even rounds and Succeeded on odd ones.
TEST_F(AgentStateModelTest, RequestsRacingReportsEndIdleWithEveryAnnouncedSyncFinished) {
    callbacks_.wakeRequest = nullptr;
    callbacks_.statusCacheReset = nullptr;
    callbacks_.statisticsCacheReset = nullptr;  // the fakes record into an unguarded list
    auto& model = Model();
    constexpr int kRequesters = 4;
    constexpr int kRounds = 300;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequesters; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() <= kRequesters) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) model.RequestSync();
        });
    }
    threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() <= kRequesters) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
            model.OnSyncState(round % 2 ? SyncState::Succeeded : SyncState::Failed, "report");
        }
    });
    for (auto& thread : threads) thread.join();

    // A final report consumes any request that came after the reporter's last round. After it the
    // state must be Idle, and every announced start must be matched by exactly one completed or
    // failed event.
    model.OnSyncState(SyncState::Succeeded, "last");
    EXPECT_EQ(model.GetStatus().syncState, SyncState::Idle);
    const auto events = sink_.Take();
    const size_t ended = CountKind(events, AgentEventKind::ProtectionUpdateCompleted) +
                         CountKind(events, AgentEventKind::ProtectionUpdateFailed);
    EXPECT_EQ(CountKind(events, AgentEventKind::ProtectionUpdateStarted), ended);
}

}  // namespace
}  // namespace qvsky::service
