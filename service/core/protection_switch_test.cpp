// The protection switch on the real driver manager (its client over a scripted device, a fake
// service manager) and the real Remote Desktop monitor (over a fake event log), in virtual time.
// Each case sets up a driver connection and a quarantined address, runs the switch's operations and
// then reads what reached the driver, whether the driver service was started, the stored switch and
// pause, and whether the Remote Desktop protection counts failures afterwards, and with which
// threshold.
#include "service/core/protection_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "platform/driver_device/driver_device_fake.h"
#include "platform/event_log/event_log_fake.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/win_error.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/rdp_event_log_reader.h"
#include "service/enforcement/rdp_logon_monitor.h"
#include "service/enforcement/testing/poll_clock.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
using platform::EventValue;
using platform::EventValueType;

// The driver connection when the steps begin.
enum class Scene {
    // Only kConnected, kClosed and kRefusesRules connect during setup. kClosed closes the client
    // only after the quarantine, so the ban reached the open device first.
    kConnected,     // the device is open
    kClosed,        // connected, then the client's device was closed underneath
    kDisconnected,  // never connected, no client yet; a connect succeeds
    kUnreachable,   // never connected, no client yet; the device cannot be opened
    kRefusesRules,  // connected; the driver refuses to clear its address rules
};

// A runtime configuration's pause deadline, relative to the moment it is applied.
enum class Pause { kNone, kNow, kNextSecond, kAnHour, kPassed, kIndefinite, kNegative };

// kWaitADay advances only the virtual clock, by 24 hours, through the poll clock.
enum class Op { kOff, kOn, kApply, kWaitADay };

// pause is read only by kApply.
struct Step {
    Op op;
    Pause pause = Pause::kNone;
};

// The Remote Desktop protection after the steps: off, on with the configured threshold (10), or on
// with the threshold of the applied runtime configuration (3).
enum class Rdp { kOff, kConfigured, kFromState };

// The stored pause deadline after the steps.
enum class Stored { kNone, kIndefinite, kAsApplied };

// The counters cover only `steps`. The fixture takes its baselines after `given` has run and
// clears `given`'s results and wakes.
struct SwitchCase {
    const char* name;
    Scene scene;
    bool serviceRunning = true;
    std::vector<Step> given{};  // run first; what they send to the driver is not counted
    std::vector<Step> steps{};
    std::vector<bool> results{};                // of the steps that switch, in order
    std::vector<std::string> driverRequests{};  // the control requests the steps sent, in order
    uint32_t driverServiceStarts = 0;           // connects that went as far as the driver service
    bool protectionEnabled = true;
    Stored pausedUntil = Stored::kNone;
    Rdp rdp;
    int wakes = 0;
    // How far the steps advanced the driver manager's generation: once per device opened and per
    // clear of its tables, so that the work loop loads them again.
    uint64_t generations = 0;
};

// A failing case prints its name, not its bytes.
void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

// Shorthands that keep each row of the table on a few lines.
const Step kOff{Op::kOff};
const Step kOn{Op::kOn};
const Step kWaitADay{Op::kWaitADay};
Step Apply(Pause pause) { return {Op::kApply, pause}; }

// The same names RequestName returns, so expected and seen requests compare as plain strings.
const std::string kClearHashes = "ClearHashes";
const std::string kClearIpRules = "ClearIpRules";
const std::string kRemoveIpRules = "RemoveIpRules";

const SwitchCase kSwitchCases[] = {
    {.name = "OffClearsTheDriverAfterLiftingTheBans",
     .scene = Scene::kConnected,
     .steps = {kOff},
     .results = {true},
     .driverRequests = {kRemoveIpRules, kClearHashes, kClearIpRules},
     .protectionEnabled = false,
     .rdp = Rdp::kOff,
     .wakes = 1,
     .generations = 1},
    {.name = "OffTwiceClearsTwiceAndSucceedsBothTimes",
     .scene = Scene::kConnected,
     .steps = {kOff, kOff},
     .results = {true, true},
     .driverRequests = {kRemoveIpRules, kClearHashes, kClearIpRules, kClearHashes, kClearIpRules},
     .protectionEnabled = false,
     .rdp = Rdp::kOff,
     .wakes = 2,
     .generations = 2},
    {.name = "OffBeforeTheRuntimeStartedClearsButAnswersFalse",
     .scene = Scene::kConnected,
     .serviceRunning = false,
     .steps = {kOff},
     .results = {false},
     .driverRequests = {kRemoveIpRules, kClearHashes, kClearIpRules},
     .protectionEnabled = false,
     .rdp = Rdp::kOff,
     .wakes = 1,
     .generations = 1},
    {.name = "OffReportsTheDriverRefusingToClearItsAddressRules",
     .scene = Scene::kRefusesRules,
     .steps = {kOff},
     .results = {false},
     .driverRequests = {kRemoveIpRules, kClearHashes, kClearIpRules},
     .protectionEnabled = false,
     .rdp = Rdp::kOff,
     .wakes = 1,
     .generations = 1},
    {.name = "OffLeavesAClosedDeviceUntouched",
     .scene = Scene::kClosed,
     .steps = {kOff},
     .results = {true},
     .protectionEnabled = false,
     .rdp = Rdp::kOff,
     .wakes = 1},
    {.name = "OffWithoutADriverClientSucceeds",
     .scene = Scene::kDisconnected,
     .steps = {kOff},
     .results = {true},
     .protectionEnabled = false,
     .rdp = Rdp::kOff,
     .wakes = 1},
    {.name = "OnConnectsTheDriverAndRestoresRemoteDesktop",
     .scene = Scene::kDisconnected,
     .given = {kOff},
     .steps = {kOn},
     .results = {true},
     .driverServiceStarts = 1,
     .rdp = Rdp::kConfigured,
     .wakes = 1,
     .generations = 1},
    {.name = "OnWhenTheDriverCannotBeOpenedAnswersFalseAndStaysOn",
     .scene = Scene::kUnreachable,
     .given = {kOff},
     .steps = {kOn},
     .results = {false},
     .driverServiceStarts = 1,
     .rdp = Rdp::kConfigured,
     .wakes = 1},
    {.name = "OnDuringAnIndefinitePauseNeitherConnectsNorRestoresRemoteDesktop",
     .scene = Scene::kDisconnected,
     .given = {kOff, Apply(Pause::kIndefinite)},
     .steps = {kOn},
     .results = {true},
     .pausedUntil = Stored::kIndefinite,
     .rdp = Rdp::kOff,
     .wakes = 1},
    {.name = "OnDuringATimedPauseSuspendsAgainAndAnswersWhetherTheServiceRuns",
     .scene = Scene::kConnected,
     .serviceRunning = false,
     .given = {Apply(Pause::kAnHour)},
     .steps = {kOn},
     .results = {false},
     .driverRequests = {kClearHashes, kClearIpRules},
     .pausedUntil = Stored::kAsApplied,
     .rdp = Rdp::kOff,
     .wakes = 1,
     .generations = 1},
    {.name = "OnAfterATimedPauseRanOutConnects",
     .scene = Scene::kDisconnected,
     .given = {kOff, Apply(Pause::kAnHour)},
     .steps = {kWaitADay, kOn},
     .results = {true},
     .driverServiceStarts = 1,
     .pausedUntil = Stored::kAsApplied,
     .rdp = Rdp::kConfigured,
     .wakes = 1,
     .generations = 1},
    {.name = "ADeadlineOfZeroLeavesTheDriverAloneAndAppliesRemoteDesktop",
     .scene = Scene::kConnected,
     .steps = {Apply(Pause::kNone)},
     .rdp = Rdp::kFromState},
    {.name = "ADeadlineEqualToNowHasEnded",
     .scene = Scene::kConnected,
     .steps = {Apply(Pause::kNow)},
     .rdp = Rdp::kFromState},
    {.name = "ADeadlineThatHasPassedIsStoredAsNone",
     .scene = Scene::kConnected,
     .steps = {Apply(Pause::kPassed)},
     .rdp = Rdp::kFromState},
    {.name = "ADeadlineOneSecondAheadIsInForce",
     .scene = Scene::kConnected,
     .steps = {Apply(Pause::kNextSecond)},
     .driverRequests = {kRemoveIpRules, kClearHashes, kClearIpRules},
     .pausedUntil = Stored::kAsApplied,
     .rdp = Rdp::kOff,
     .generations = 1},
    {.name = "AnyNegativeDeadlineIsAPauseUntilResumed",
     .scene = Scene::kConnected,
     .steps = {Apply(Pause::kNegative)},
     .driverRequests = {kRemoveIpRules, kClearHashes, kClearIpRules},
     .pausedUntil = Stored::kIndefinite,
     .rdp = Rdp::kOff,
     .generations = 1},
    {.name = "APauseWithTheDeviceClosedLeavesItUntouched",
     .scene = Scene::kClosed,
     .steps = {Apply(Pause::kAnHour)},
     .pausedUntil = Stored::kAsApplied,
     .rdp = Rdp::kOff},
    {.name = "AnIndefinitePauseOutlastsTimeUntilAStateWithoutOneArrives",
     .scene = Scene::kConnected,
     .given = {Apply(Pause::kIndefinite)},
     .steps = {kWaitADay, kOn, Apply(Pause::kNone)},
     .results = {true},
     .driverRequests = {kClearHashes, kClearIpRules},
     .rdp = Rdp::kFromState,
     .wakes = 1,
     .generations = 1},
    {.name = "AStateWithoutAPauseWhileOffKeepsRemoteDesktopOff",
     .scene = Scene::kConnected,
     .given = {kOff},
     .steps = {Apply(Pause::kNone)},
     .protectionEnabled = false,
     .rdp = Rdp::kOff},
};

constexpr int64_t kFileTimeUnit = 10'000'000;  // 100-ns units in a second
// Lower than the configured threshold of 10, so ProbeRdp can tell which settings the monitor is
// using.
constexpr uint32_t kStateThreshold = 3;
const char* const kQuarantinedAddress = "198.51.100.23";
// A different address from the quarantined one, so the probe's failures start counting from zero.
const char* const kProbeAddress = "203.0.113.5";

// Unknown control codes print as hexadecimal, so a failed comparison still shows them. "0x", eight
// digits and the terminator need 11 of the 16 bytes.
std::string RequestName(uint32_t code) {
    switch (code) {
        case IOCTL_CLEAR_HASHES:
            return kClearHashes;
        case IOCTL_CLEAR_IP_RULES:
            return kClearIpRules;
        case IOCTL_REMOVE_IP_RULES:
            return kRemoveIpRules;
        case IOCTL_ADD_IP_RULES:
            return "AddIpRules";
        default: {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
            return text;
        }
    }
}

class ProtectionSwitchTest : public ::testing::TestWithParam<SwitchCase> {
protected:
    ProtectionSwitchTest() {
        // Registering the driver service lets a connect reach it, which driverServiceStarts
        // counts. kUnreachable still counts one start even though the open then fails.
        services_.Add(kDriverServiceName);
        log_.Channel(kSecurityChannel, kFailedLogonQuery);
        log_.Channel(kRdpCoreChannel, kRdpConnectionQuery);

        DriverManagerEnvironment driverEnvironment;
        driverEnvironment.makeClient = [this](const LogCallback& log) {
            return std::make_shared<DriverInterface>(log, devices_, services_, clock_.fake);
        };
        driverEnvironment.services = &services_;
        driverEnvironment.clock = &clock_.fake;
        driverEnvironment.fileLog = [](const std::string&) {};
        driverManager_ = std::make_unique<DriverManager>(nullptr, std::move(driverEnvironment));

        RdpLogonMonitorEnvironment monitorEnvironment;
        monitorEnvironment.eventLog = &log_;
        monitorEnvironment.clock = &clock_;
        monitorEnvironment.now = [this] { return clock_.UnixSeconds() * kFileTimeUnit; };
        monitor_ = std::make_unique<RdpLogonMonitor>(driverManager_.get(), nullptr, std::move(monitorEnvironment));

        // The wake callback only counts calls. The switch is the only component given it.
        protection_ = std::make_unique<ProtectionSwitch>(
            state_, monitor_.get(), &config_, driverManager_.get(), [this] { ++wakes_; }, clock_);
    }

    // Tears down the switch, then the monitor, then the driver manager, each before what it points
    // into. This order holds however the members are declared.
    ~ProtectionSwitchTest() override {
        protection_.reset();
        monitor_.reset();
        driverManager_.reset();
    }

    // The driver connection of the scene, and one address quarantined by the monitor before it.
    void SetUpScene(Scene scene) {
        if (scene == Scene::kConnected || scene == Scene::kClosed || scene == Scene::kRefusesRules) {
            driverManager_->Enable();
            ASSERT_TRUE(driverManager_->Connect());
        }
        if (scene == Scene::kUnreachable) devices_.SetOpenError(platform::kErrorFileNotFound);
        // Waits for the monitor's first wait on the poll clock, so that the failures appended next
        // are read on the following Poll.
        monitor_->Start();
        ASSERT_TRUE(clock_.AwaitWaits(1));
        // Ten failures reach the configured threshold of 10, which quarantines the address before
        // any step runs.
        AppendFailures(kQuarantinedAddress, 10);
        ASSERT_TRUE(clock_.Poll());
        ASSERT_TRUE(IsQuarantined(kQuarantinedAddress));
        if (scene == Scene::kClosed) {
            const auto client = std::dynamic_pointer_cast<DriverInterface>(driverManager_->GetInterface());
            ASSERT_NE(client, nullptr);
            client->Close();
        }
        // The script is installed after setup, so only the steps' ClearIpRules fail; every other
        // request answers 0.
        if (scene == Scene::kRefusesRules) {
            devices_.SetScript([](const platform::FakeDriverDevices::Call& call) {
                return platform::FakeDriverDevices::Answer{
                    call.code == IOCTL_CLEAR_IP_RULES ? platform::kErrorGenFailure : 0, {}, false};
            });
        }
    }

    // Runs one step; the result of a switch is added to `results`.
    void Run(const Step& step, std::vector<bool>& results) {
        switch (step.op) {
            case Op::kOff:
                results.push_back(protection_->SetProtectionEnabled(false));
                break;
            case Op::kOn:
                results.push_back(protection_->SetProtectionEnabled(true));
                break;
            case Op::kWaitADay:
                ASSERT_TRUE(clock_.Poll(24h));
                break;
            // The flags are set opposite to the run state's starting values (debug and verbose
            // true, notifications false), so the test can tell that an Apply reached the state.
            case Op::kApply: {
                RuntimeConfigState config;
                config.debugMode = true;
                config.verboseMode = true;
                config.showBlockNotifications = false;
                config.protectionPausedUntilUnixSeconds = Deadline(step.pause);
                config.rdpBruteForceProtection.failureThreshold = kStateThreshold;
                // Stored::kAsApplied compares against the deadline of the last Apply.
                applied_ = config.protectionPausedUntilUnixSeconds;
                protection_->ApplyRuntimeConfigState(config);
                break;
            }
        }
    }

    // At now = T: kNow gives T, which ADeadlineEqualToNowHasEnded expects stored as 0. kPassed
    // gives T-1, also stored as 0. kNegative gives -5, stored as -1.
    int64_t Deadline(Pause pause) {
        const int64_t now = clock_.UnixSeconds();
        switch (pause) {
            case Pause::kNone:
                return 0;
            case Pause::kNow:
                return now;
            case Pause::kNextSecond:
                return now + 1;
            case Pause::kAnHour:
                return now + 3600;
            case Pause::kPassed:
                return now - 1;
            case Pause::kIndefinite:
                return -1;
            case Pause::kNegative:
                return -5;
        }
        return 0;
    }

    void AppendFailures(const std::string& address, int count) {
        // Unix seconds plus 11,644,473,600 (the seconds from 1601 to 1970), times 10^7, gives a
        // Windows FILETIME. Every failure carries the same time and a new record id.
        const auto fileTime = static_cast<uint64_t>(clock_.UnixSeconds() + 11'644'473'600) * kFileTimeUnit;
        for (int i = 0; i < count; ++i) {
            log_.Append(kSecurityChannel, kFailedLogonQuery,
                        {++recordId_,
                         EventValue::Unsigned(EventValueType::FileTime, fileTime),
                         {{"LogonType", EventValue::Unsigned(EventValueType::UInt32, 10)},
                          {"IpAddress", EventValue::Text(address)},
                          {"IpPort", EventValue::Text("0")}}});
        }
    }

    bool IsQuarantined(const std::string& address) {
        // 100 is far above the at most two addresses a case quarantines.
        const auto records = monitor_->GetActiveQuarantines(100);
        return std::any_of(records.begin(), records.end(),
                           [&](const agent_contract::ActiveQuarantineRecord& r) { return r.remoteAddress == address; });
    }

    // Probes the Remote Desktop protection with three failures, then seven more, from a new address.
    Rdp ProbeRdp() {
        AppendFailures(kProbeAddress, kStateThreshold);
        EXPECT_TRUE(clock_.Poll());
        const bool afterThree = IsQuarantined(kProbeAddress);
        AppendFailures(kProbeAddress, 10 - kStateThreshold);
        EXPECT_TRUE(clock_.Poll());
        // Quarantined after 3 failures means threshold 3. Quarantined only after all 3+7=10 means
        // threshold 10. Not quarantined at all means the protection is off.
        if (afterThree) return Rdp::kFromState;
        return IsQuarantined(kProbeAddress) ? Rdp::kConfigured : Rdp::kOff;
    }

    testing::PollClock clock_;
    platform::FakeDriverDevices devices_{clock_.fake};
    platform::FakeServiceControl services_;
    platform::FakeEventLog log_;
    AgentRunState state_{u"", "config.json"};
    // With no sources, its Remote Desktop settings carry the threshold of 10 that Rdp::kConfigured
    // expects.
    ConfigManager config_{nullptr, nullptr};
    std::unique_ptr<DriverManager> driverManager_;
    std::unique_ptr<RdpLogonMonitor> monitor_;
    std::unique_ptr<ProtectionSwitch> protection_;
    std::atomic<int> wakes_{0};
    int64_t applied_ = 0;
    uint64_t recordId_ = 0;
};

TEST_P(ProtectionSwitchTest, Steps) {
    const SwitchCase& c = GetParam();
    state_.serviceRunning = c.serviceRunning;
    ASSERT_NO_FATAL_FAILURE(SetUpScene(c.scene));
    std::vector<bool> results;
    for (const Step& step : c.given) ASSERT_NO_FATAL_FAILURE(Run(step, results));

    // The given steps are counted neither in results nor in wakes.
    results.clear();
    wakes_ = 0;
    // The device calls, the service starts and the generation are measured from here, so the given
    // steps' effects drop out.
    const size_t requestsBefore = devices_.Calls().size();
    const uint32_t startsBefore = services_.Get(kDriverServiceName).starts;
    const uint64_t generationBefore = driverManager_->GetStatus().generation;
    for (const Step& step : c.steps) ASSERT_NO_FATAL_FAILURE(Run(step, results));

    EXPECT_EQ(results, c.results);
    std::vector<std::string> requests;
    const auto calls = devices_.Calls();
    for (size_t i = requestsBefore; i < calls.size(); ++i) requests.push_back(RequestName(calls[i].code));
    EXPECT_EQ(requests, c.driverRequests);
    EXPECT_EQ(services_.Get(kDriverServiceName).starts - startsBefore, c.driverServiceStarts);
    EXPECT_EQ(driverManager_->GetStatus().generation - generationBefore, c.generations);
    EXPECT_EQ(state_.protectionEnabled.load(), c.protectionEnabled);
    // Maps the expected form to a number: kNone is 0, kIndefinite is -1, and kAsApplied is the
    // last Apply's deadline, which a later wait does not rewrite.
    const int64_t expectedPause = c.pausedUntil == Stored::kNone         ? 0
                                  : c.pausedUntil == Stored::kIndefinite ? -1
                                                                         : applied_;
    EXPECT_EQ(state_.protectionPausedUntil.load(), expectedPause);
    EXPECT_EQ(wakes_.load(), c.wakes);

    // Every applied runtime configuration hands its flags to the run state.
    const auto applies = [](const std::vector<Step>& steps) {
        return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.op == Op::kApply; });
    };
    // An Apply in either list counts, since the flags are never reset between them.
    const bool applied = applies(c.given) || applies(c.steps);
    EXPECT_EQ(state_.debugMode.load(), applied);
    EXPECT_EQ(state_.verboseMode.load(), applied);
    EXPECT_EQ(state_.showBlockNotifications.load(), !applied);

    // Runs last because the probe itself quarantines an address.
    EXPECT_EQ(ProbeRdp(), c.rdp);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectionSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& param) {
                             return std::string(param.param.name);
                         });

// Without any component and with no wake callback, the switch still keeps the run state and answers
// from it.
struct BareCase {
    const char* name;
    bool serviceRunning;
    bool on;
    bool result;
};

void PrintTo(const BareCase& c, std::ostream* out) { *out << c.name; }

const BareCase kBareCases[] = {
    {"OffWhileRunning", true, false, true},
    {"OffBeforeStart", false, false, false},
    {"OnWhileRunning", true, true, true},
    {"OnBeforeStart", false, true, false},
};

class BareProtectionSwitchTest : public ::testing::TestWithParam<BareCase> {};

TEST_P(BareProtectionSwitchTest, AnswersFromTheRunState) {
    const BareCase& c = GetParam();
    platform::FakeClock clock(1'765'000'000);
    AgentRunState state{u"", "config.json"};
    state.serviceRunning = c.serviceRunning;
    // Starting from the opposite switch shows that the call itself stored the new value.
    state.protectionEnabled = !c.on;
    ProtectionSwitch protection(state, nullptr, nullptr, nullptr, nullptr, clock);
    EXPECT_EQ(protection.SetProtectionEnabled(c.on), c.result);
    EXPECT_EQ(state.protectionEnabled.load(), c.on);

    RuntimeConfigState config;
    // A deadline 60 seconds ahead is in the future, so it is stored unchanged.
    config.protectionPausedUntilUnixSeconds = clock.UnixSeconds() + 60;
    protection.ApplyRuntimeConfigState(config);
    EXPECT_EQ(state.protectionPausedUntil.load(), clock.UnixSeconds() + 60);
    // Switching on during the pause answers whether the service runs, with nothing to connect.
    EXPECT_EQ(protection.SetProtectionEnabled(true), c.serviceRunning);
}

INSTANTIATE_TEST_SUITE_P(Cases, BareProtectionSwitchTest, ::testing::ValuesIn(kBareCases),
                         [](const ::testing::TestParamInfo<BareCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::service
