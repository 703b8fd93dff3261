// The logon monitor in virtual time: a fake event log, a driver stand-in, and a clock whose waits
// the test counts, so that each poll is driven by advancing the clock 10 s.
#include "service/enforcement/rdp_logon_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/event_log/event_log_fake.h"
#include "service/enforcement/rdp_event_log_reader.h"
#include "service/enforcement/testing/poll_clock.h"
#include "service/enforcement/testing/rule_table_client.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
using platform::EventValue;
using platform::EventValueType;

// One second in the 100-ns units that `now` and the event times use.
constexpr int64_t kSecond = 10'000'000;

// Each test gets a monitor with no driver manager. Its `driverInterface` returns `client_`, and
// its log lines are collected under a mutex because they come from both the monitor thread and the
// test thread.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_.Channel(kSecurityChannel, kFailedLogonQuery);
        log_.Channel(kRdpCoreChannel, kRdpConnectionQuery);
        RdpLogonMonitorEnvironment environment;
        environment.eventLog = &log_;
        environment.clock = &clock_;
        // `now` is built from the poll clock's whole seconds, so event times, `enabledSince_` and
        // ban times all share one virtual clock.
        environment.now = [this] { return clock_.UnixSeconds() * kSecond; };
        environment.driverInterface = [this] { return client_; };
        monitor_ = std::make_unique<RdpLogonMonitor>(
            nullptr,
            [this](const std::string& line) {
                std::lock_guard lock(linesMutex_);
                lines_.push_back(line);
                // The hook runs under `linesMutex_`, which lets a test clear it under the same
                // lock and know that no call is in progress.
                if (onLog_) onLog_(line);
            },
            std::move(environment));
    }

    // Run reads the log once before its first wait, so seeing one wait means that the first poll
    // has finished.
    void StartAndAwaitFirstPoll() {
        monitor_->Start();
        ASSERT_TRUE(clock_.AwaitWaits(1));
    }
    void Poll() { ASSERT_TRUE(clock_.Poll()); }

    // Each event gets the next record id and a file time built with the same 1601 offset that
    // EventTimeFromFileTime removes. For example, unixSeconds 0 becomes 116444736000000000. It
    // also gets logon type 10 and the address as text.
    void AppendFailures(const std::string& address, int count, int64_t unixSeconds) {
        for (int i = 0; i < count; ++i) {
            log_.Append(kSecurityChannel, kFailedLogonQuery,
                        {++recordId_,
                         EventValue::Unsigned(EventValueType::FileTime,
                                              static_cast<uint64_t>(unixSeconds + 11'644'473'600) * 10'000'000),
                         {{"LogonType", EventValue::Unsigned(EventValueType::UInt32, 10)},
                          {"IpAddress", EventValue::Text(address)},
                          {"IpPort", EventValue::Text("0")}}});
        }
    }

    static RdpBruteForceProtectionSettings Enabled(bool enabled) {
        RdpBruteForceProtectionSettings settings;
        settings.enabled = enabled;
        return settings;
    }

    platform::FakeEventLog log_;
    testing::PollClock clock_;
    std::shared_ptr<testing::RuleTableClient> fake_ = std::make_shared<testing::RuleTableClient>();
    std::shared_ptr<agent_contract::IEnforcementClient> client_ = fake_;
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> onLog_;
    uint64_t recordId_ = 0;
    std::unique_ptr<RdpLogonMonitor> monitor_;
};

TEST_F(MonitorTest, TenFailuresAfterStartAreQuarantinedAtTheNextPollAndStopLiftsTheBan) {
    // These events are stamped a minute before `enabledSince_`, so the first poll reads them but
    // the time filter drops them.
    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds() - 60);  // in the log before the start
    StartAndAwaitFirstPoll();
    // The device is open at Start, so the one-time clear happens there.
    EXPECT_EQ(fake_->Clears(), 1u);
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 0, 0}));
    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds());
    Poll();
    const auto records = monitor_->GetActiveQuarantines(10);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].remoteAddress, "198.51.100.23");
    EXPECT_TRUE(records[0].enforcementApplied);
    EXPECT_EQ(fake_->Table().size(), 1u);
    EXPECT_TRUE(monitor_->GetActiveQuarantines(0).empty());
    monitor_->Stop();
    EXPECT_TRUE(fake_->Table().empty());
    // The second Stop finds no joinable thread and no bans, so it only repeats the empty removal.
    monitor_->Stop();  // joins once; nothing left to remove
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 0, 0}));
}

TEST_F(MonitorTest, FailuresBeforeTheStartOrWhileOffNeverCount) {
    StartAndAwaitFirstPoll();
    // The time lies before `enabledSince_`, which was set when the monitor was constructed.
    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds() - 1);  // logged late, happened before
    Poll();
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 0, 0}));

    monitor_->ApplySettings(Enabled(false));
    Poll();
    AppendFailures("203.0.113.5", 10, clock_.UnixSeconds());
    Poll();
    // The extra second puts `enabledSince_` after the failures logged while protection was off.
    // The next read still returns those failures, but the time filter drops them.
    clock_.fake.Advance(1s);
    monitor_->ApplySettings(Enabled(true));  // enabledSince moves to now
    Poll();
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 0, 0}));

    // Reading goes on from the bookmark: only the new failures count.
    AppendFailures("203.0.113.5", 9, clock_.UnixSeconds());
    Poll();
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{1, 0, 0}));
    AppendFailures("203.0.113.5", 1, clock_.UnixSeconds());
    Poll();
    // The tenth failure brings the address to a ban.
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 1, 0}));
}

TEST_F(MonitorTest, AWakeDoesNotShortenTheWaitSoSettingsTakeEffectAtTheNextPoll) {
    StartAndAwaitFirstPoll();
    RdpBruteForceProtectionSettings low;
    low.failureThreshold = 2;
    monitor_->ApplySettings(low);
    AppendFailures("198.51.100.23", 2, clock_.UnixSeconds());
    // Nine seconds of the ten-second wait pass after ApplySettings has woken the wait. The sleep
    // gives the thread time to poll early if it would, and the wait count shows that it did not.
    clock_.fake.Advance(9s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock_.waits.load(), 1);
    EXPECT_EQ(monitor_->GetQuarantineCounts().activeBans, 0u);
    clock_.fake.Advance(1s);
    // The last second reaches the deadline. A second wait proves that the poll ran with threshold
    // 2.
    ASSERT_TRUE(clock_.AwaitWaits(2));
    EXPECT_EQ(monitor_->GetQuarantineCounts().activeBans, 1u);
}

TEST_F(MonitorTest, RejectedSettingsLeaveTheDefaultsWithProtectionOff) {
    StartAndAwaitFirstPoll();
    RdpBruteForceProtectionSettings bad;
    bad.failureThreshold = 1;
    // The entry that is not an address makes the tracker refuse the settings. The monitor then
    // applies the defaults with protection off, so even threshold 1 bans nothing.
    bad.allowlistedRemoteAddresses = {"not an address"};
    monitor_->ApplySettings(bad);
    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds());
    Poll();
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 0, 0}));
    // Enabling moves `enabledSince_` to this second, and failures stamped at the same second still
    // count because the test is `>=`.
    monitor_->ApplySettings(Enabled(true));
    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds());
    Poll();
    EXPECT_EQ(monitor_->GetQuarantineCounts().activeBans, 1u);
}

TEST_F(MonitorTest, WithTheDriverClosedBansWaitAndTheDisabledPassRemovesWhatIsLeft) {
    fake_->open = false;
    StartAndAwaitFirstPoll();
    EXPECT_EQ(fake_->Clears(), 0u);
    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds());
    Poll();
    // The ban is tracked but has no rule while the device is closed.
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 1, 1}));
    fake_->open = true;
    Poll();
    EXPECT_EQ(monitor_->GetQuarantineCounts(), (QuarantineCounts{0, 1, 0}));
    EXPECT_EQ(fake_->Table().size(), 1u);

    fake_->open = false;
    // With no client the removal cannot reach the driver. The disabled branch of Run removes the
    // rule at the next poll, once the device is open.
    monitor_->ApplySettings(Enabled(false));  // no driver: the rule stays for now
    EXPECT_EQ(fake_->Table().size(), 1u);
    fake_->open = true;
    Poll();
    EXPECT_TRUE(fake_->Table().empty());
}

// The service opens the driver's device after the monitor has started: rules a crashed run left
// there (in no tracker of this run) are cleared when the monitor first has the device, and only then.
TEST_F(MonitorTest, RulesOfAnEarlierRunAreClearedWhenTheMonitorFirstHasTheDevice) {
    fake_->open = false;
    _IP_RULE leftover{};
    leftover.Id = 77;
    fake_->PutRule(leftover);
    StartAndAwaitFirstPoll();
    EXPECT_EQ(fake_->Table().size(), 1u);
    fake_->open = true;
    Poll();
    EXPECT_TRUE(fake_->Table().empty());
    EXPECT_EQ(fake_->Clears(), 1u);

    AppendFailures("198.51.100.23", 10, clock_.UnixSeconds());
    Poll();
    Poll();
    monitor_->ApplySettings(Enabled(true));
    EXPECT_EQ(fake_->Table().size(), 1u) << "this run's ban stays";
    // `rulesCleared_` stays true, so later calls never clear this run's rule.
    EXPECT_EQ(fake_->Clears(), 1u);
}

TEST_F(MonitorTest, StartRunsOnceAndAFailedClearIsLoggedAndTriedAgainUntilItSucceeds) {
    // A failed clear leaves `rulesCleared_` false, so every later call to GetOpenEnforcementClient
    // tries again.
    fake_->FailClear(true);
    StartAndAwaitFirstPoll();
    // The second Start loses the compare-exchange and returns without a clear.
    monitor_->Start();
    EXPECT_EQ(fake_->Clears(), 2u) << "at the start and at the first poll";
    {
        std::lock_guard lock(linesMutex_);
        ASSERT_FALSE(lines_.empty());
        EXPECT_NE(lines_[0].find("RdpLogonMonitor: "), std::string::npos);
    }
    fake_->FailClear(false);
    Poll();
    // After the clear succeeds, no further poll clears again.
    Poll();
    EXPECT_EQ(fake_->Clears(), 3u);
}

TEST_F(MonitorTest, StopOnTheMonitorThreadIsADeadlockError) {
    std::atomic<bool> refused{false};
    // The hook runs on whichever thread logs, and here that is the monitor thread.
    onLog_ = [&](const std::string&) {
        try {
            monitor_->Stop();
        } catch (const std::system_error& error) {
            refused = error.code() == std::errc::resource_deadlock_would_occur;
        }
    };
    log_.queryErrors[kSecurityChannel] = 15007;  // the first poll logs from the monitor thread
    monitor_->Start();
    for (int i = 0; i < 5000 && !refused; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(refused);
    // From the test thread, Stop joins normally.
    monitor_->Stop();
    std::lock_guard lock(linesMutex_);
    onLog_ = nullptr;
}

TEST_F(MonitorTest, QueriesAndSettingsFromOtherThreadsDuringPolls) {
    StartAndAwaitFirstPoll();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        RdpBruteForceProtectionSettings settings;
        for (uint32_t i = 0; !done; ++i) {
            monitor_->GetActiveQuarantines(5);
            monitor_->GetQuarantineCounts();
            // The threshold cycles through 5, 6 and 7, and each change goes through the tracker
            // under the monitor's mutex.
            settings.failureThreshold = 5 + i % 3;
            monitor_->ApplySettings(settings);
        }
    });
    for (int poll = 0; poll < 20; ++poll) {
        // Four addresses take three failures per poll, fifteen each over twenty polls, which
        // exceeds every threshold used.
        AppendFailures("203.0.113." + std::to_string(poll % 4 + 1), 3, clock_.UnixSeconds());
        Poll();
    }
    done = true;
    reader.join();
    EXPECT_GT(monitor_->GetQuarantineCounts().activeBans, 0u);
    monitor_->Stop();
    EXPECT_TRUE(fake_->Table().empty());
}

}  // namespace
}  // namespace qvsky::service
