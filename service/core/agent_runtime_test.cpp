// The agent runtime on the real driver manager over a fake device and service manager, a real
// Remote Desktop monitor on a fake event log, and a fake event pipe, in virtual time.
#include "service/core/agent_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/clock/clock_fake.h"
#include "platform/driver_device/driver_device_fake.h"
#include "platform/event_log/event_log_fake.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/testing/test_support.h"
#include "service/cloud/https_request_registry.h"
#include "service/common/program_version.h"
#include "service/enforcement/testing/poll_clock.h"
#include "service/common/testing/resolving_notification_client.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace ac = agent_contract;

// The Unix time every clock starts from; block timestamps and pause deadlines are measured against
// it.
constexpr int64_t kNow = 1'700'000'000;
// The same instant as Windows system time, in 100-nanosecond ticks since 1601, so the worker's
// conversion of a block record's time gives back exactly kNow.
constexpr uint64_t kSystemTimeOfNow = (static_cast<uint64_t>(kNow) + 11'644'473'600ull) * 10'000'000ull;
// Sixty-four characters, the length the start cases accept.
const std::string kIdentity(64, 'c');

// Runs a real driver manager and Remote Desktop monitor, each on its own virtual clock, so a test
// can move the driver's time without moving the runtime's or the monitor's.
class AgentRuntimeTest : public ::testing::Test {
protected:
    AgentRuntimeTest() {
        // Registers the driver service so that the manager can start it and each test can read its
        // state after a stop.
        services.Add(kDriverServiceName);
        DriverManagerEnvironment environment;
        // Every client the manager makes talks to the fixture's devices and services on the driver
        // clock.
        environment.makeClient = [this](const LogCallback& log) {
            return std::make_shared<DriverInterface>(log, devices, services, driverClock);
        };
        environment.services = &services;
        environment.clock = &driverClock;
        environment.fileLog = [](const std::string&) {};
        manager = std::make_unique<DriverManager>(nullptr, std::move(environment));
        RdpLogonMonitorEnvironment monitorEnvironment;
        monitorEnvironment.eventLog = &eventLog;
        monitorEnvironment.clock = &monitorClock;
        // The monitor's current time is the monitor clock's seconds scaled by ten million.
        monitorEnvironment.now = [this] { return monitorClock.UnixSeconds() * 10'000'000; };
        monitorEnvironment.driverInterface = [] { return std::shared_ptr<ac::IEnforcementClient>(); };
        monitor = std::make_unique<RdpLogonMonitor>(manager.get(), nullptr, std::move(monitorEnvironment));
    }

    // Releases a stubborn worker and joins whatever worker is left, so a test that fails early
    // never destroys a joinable thread, which would end the process.
    ~AgentRuntimeTest() override {
        releaseWorker();
        if (state.blockNotificationWorker.joinable()) state.blockNotificationWorker.join();
    }

    // The event pipe pointer is null, so every event the runtime publishes lands in events through
    // the publisher below.
    std::unique_ptr<AgentRuntime> MakeRuntime(std::string identity = kIdentity) {
        AgentRuntimeEnvironment environment;
        environment.clock = &clock;
        environment.identity = [identity] { return identity; };
        environment.moduleDirectory = folder.Utf8();
        // Guarded by eventsMutex because the worker thread publishes while the test thread reads
        // the list.
        environment.publish = [this](const ac::AgentEvent& event, bool) {
            const std::lock_guard lock(eventsMutex);
            events.push_back(event);
            return false;
        };
        return std::make_unique<AgentRuntime>(manager.get(), &config, monitor.get(), nullptr, state,
                                              std::move(environment));
    }

    // A worker that ignores the running flag: it ends only when the test lets it.
    NotificationWorkerBody StubbornWorker() {
        // Ends, like the service's body without a poller, with a wake of the driver manager.
        return [this] {
            workerStarted = true;
            // Blocks until releaseWorker fulfils the promise, whatever the running flag says.
            released.wait();
            manager->Wake();
        };
    }
    // A worker that ends as soon as the flag is cleared.
    NotificationWorkerBody PromptWorker() {
        // Polls the flag every millisecond and ends within one poll of the stop clearing it.
        return [this] {
            workerStarted = true;
            while (state.workerRunning.load()) std::this_thread::sleep_for(1ms);
            manager->Wake();
        };
    }

    // Moves the driver manager's virtual time on until `done` holds.
    bool AdvanceDriverTimeUntil(const std::function<bool()>& done) {
        // At most 20000 steps of 100 ms, 2000 seconds of driver time; the real millisecond per
        // step lets the other threads act on each advance.
        for (int i = 0; i < 20000 && !done(); ++i) {
            driverClock.Advance(100ms);
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    p::test::TempFolder folder;
    p::FakeClock clock{kNow};
    p::FakeClock driverClock{kNow};
    testing::PollClock monitorClock{kNow};
    p::FakeDriverDevices devices{driverClock};
    p::FakeServiceControl services;
    p::FakeEventLog eventLog;
    // A configuration manager with no log and no file protector.
    ConfigManager config{nullptr, nullptr};
    // A run state with an empty service name and a relative configuration path.
    AgentRunState state{u"", "config.json"};
    std::unique_ptr<DriverManager> manager;
    std::unique_ptr<RdpLogonMonitor> monitor;
    // A lifecycle with no configuration coordinator.
    RuntimeLifecycle lifecycle{nullptr, {}};
    RuntimeConfigStateListener listener = [](const RuntimeConfigState&) {};
    std::promise<void> release;
    // Shared so that every copy of a stubborn worker can wait on the same release.
    std::shared_future<void> released = release.get_future().share();
    // A promise can be fulfilled once; the second call, from the destructor after a test already
    // released the worker, throws future_error, which is swallowed.
    std::function<void()> releaseWorker = [this] {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    };
    std::atomic<bool> workerStarted{false};
    std::mutex eventsMutex;
    std::vector<ac::AgentEvent> events;
};

// The empty listener is refused before the identity is read or any flag is set, by Start and by
// RunWorkLoop alike.
TEST_F(AgentRuntimeTest, AMissingListenerStartsNothing) {
    auto runtime = MakeRuntime();
    for (const bool workLoop : {false, true}) {
        SCOPED_TRACE(workLoop ? "work loop" : "start");
        try {
            if (workLoop) {
                // A runner without an iteration factory is enough, since the listener check throws
                // first.
                WorkLoopRunner runner(nullptr, {});
                runtime->RunWorkLoop(runner, {}, {}, {});
            } else {
                runtime->Start(lifecycle, {}, PromptWorker());
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "runtime configuration callback is required");
        }
    }
    EXPECT_FALSE(state.blockNotificationWorker.joinable());
    EXPECT_FALSE(state.serviceRunning.load());
    EXPECT_EQ(state.DeviceIdentity(), "");
}

struct StartIdentityCase {
    const char* name;
    std::string identity;
    bool starts;
};

class RuntimeStartTest : public AgentRuntimeTest, public ::testing::WithParamInterface<StartIdentityCase> {};

// A refused identity throws before the flags, the identity or the worker exist; a valid one is
// stored before the worker thread starts.
TEST_P(RuntimeStartTest, AnInvalidIdentityFailsTheStartBeforeAnythingRuns) {
    const StartIdentityCase& c = GetParam();
    auto runtime = MakeRuntime(c.identity);
    std::atomic<bool> sawFlags{false};
    std::string identitySeenByWorker;
    // Records what the worker sees on its first instruction, which proves the flags and the
    // identity were set before the thread began.
    const NotificationWorkerBody worker = [&] {
        sawFlags = state.serviceRunning.load() && state.workerRunning.load();
        identitySeenByWorker = state.DeviceIdentity();
        PromptWorker()();
    };
    if (!c.starts) {
        try {
            runtime->Start(lifecycle, listener, worker);
            ADD_FAILURE() << "the start went on";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Computer identity generation returned invalid data");
        }
        EXPECT_FALSE(state.serviceRunning.load());
        EXPECT_FALSE(state.workerRunning.load());
        EXPECT_FALSE(state.blockNotificationWorker.joinable());
        EXPECT_EQ(state.DeviceIdentity(), "");
        // The clean-up a failed start gets in the service; with nothing started it leaves the
        // driver service stopped.
        runtime->Stop(lifecycle);
        EXPECT_EQ(services.Get(kDriverServiceName).state, p::kServiceStopped);
        return;
    }
    runtime->Start(lifecycle, listener, worker);
    EXPECT_TRUE(state.serviceRunning.load());
    EXPECT_TRUE(state.workerRunning.load());
    EXPECT_EQ(state.DeviceIdentity(), c.identity);
    ASSERT_TRUE(state.blockNotificationWorker.joinable());
    // The monitor's first wait on its clock shows its thread is running.
    EXPECT_TRUE(monitorClock.AwaitWaits(1));  // the monitor's thread runs
    // Waits up to about five seconds for the worker, so the shutdown cannot stop it before it has
    // recorded the flags.
    for (int i = 0; i < 5000 && !workerStarted; ++i) std::this_thread::sleep_for(1ms);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> reports;
    runtime->Shutdown(lifecycle, [&](uint32_t s, uint32_t e, uint32_t h) { reports.emplace_back(s, e, h); });
    EXPECT_TRUE(sawFlags.load());  // the worker starts after the flags and the identity
    EXPECT_EQ(identitySeenByWorker, c.identity);
    // A prompt worker ends inside the bounded wait, so the shutdown reports nothing.
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(state.blockNotificationWorker.joinable());
}

// Upper-case hex digits are accepted; one character short, or a non-hex letter, is refused with
// the same message.
const StartIdentityCase kStartCases[] = {
    {"Valid", std::string(64, 'C'), true},
    {"SixtyThreeDigits", std::string(63, 'c'), false},
    {"LetterG", std::string(63, 'c') + "g", false},
};

INSTANTIATE_TEST_SUITE_P(Identities, RuntimeStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(AgentRuntimeTest, AStopLatchedDuringTheStartLeavesTheFlagsClear) {
    auto runtime = MakeRuntime();
    // A stop latched before the start: the start runs but leaves both flags clear, and the
    // shutdown still leaves no joinable worker.
    state.stopRequested = true;
    runtime->Start(lifecycle, listener, PromptWorker());
    EXPECT_FALSE(state.serviceRunning.load());
    EXPECT_FALSE(state.workerRunning.load());
    runtime->Shutdown(lifecycle, {});
    EXPECT_FALSE(state.blockNotificationWorker.joinable());
}

// The worker ignores the flag: the shutdown has already cancelled the requests and stopped the
// driver service when it reports once more, then it waits for the worker without limit.
TEST_F(AgentRuntimeTest, AWorkerThatDoesNotEndInTimeGetsOneStopPendingReport) {
    auto runtime = MakeRuntime();
    runtime->Start(lifecycle, listener, StubbornWorker());
    // Enabling and connecting starts the driver service, so the shutdown has a running service to
    // stop.
    manager->Enable();
    ASSERT_TRUE(manager->Connect());
    ASSERT_EQ(services.Get(kDriverServiceName).state, p::kServiceRunning);

    std::mutex reportsMutex;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> reports;
    bool cancelledFirst = false;
    bool driverStoppedFirst = false;
    bool workerStillThere = false;
    // The shutdown runs on another thread because it blocks until the worker ends, and the test
    // thread must move the driver's time meanwhile.
    auto shutdown = std::async(std::launch::async, [&] {
        runtime->Shutdown(lifecycle, [&](uint32_t s, uint32_t e, uint32_t h) {
            const std::lock_guard lock(reportsMutex);
            reports.emplace_back(s, e, h);
            // Taken inside the report, these show the order: requests cancelled and driver service
            // stopped first, worker still unjoined.
            cancelledFirst = HttpRequestsStopping();
            driverStoppedFirst = services.Get(kDriverServiceName).state == p::kServiceStopped;
            workerStillThere = state.blockNotificationWorker.joinable();
            // Only now may the stubborn worker end, which lets the shutdown's unbounded join
            // finish.
            releaseWorker();
        });
    });
    const auto start = driverClock.Monotonic();
    ASSERT_TRUE(AdvanceDriverTimeUntil([&] { return shutdown.wait_for(0ms) == std::future_status::ready; }));
    shutdown.get();
    // At least the runtime's 5000 ms worker-end wait passed on the driver clock before the
    // shutdown returned.
    EXPECT_GE(driverClock.Monotonic() - start, 5000ms);
    const std::lock_guard lock(reportsMutex);
    ASSERT_EQ(reports.size(), 1u);
    // Stop pending, exit code 0, a wait hint of 3000 ms: kServiceStopPending and
    // kStopPendingWaitHintMs.
    EXPECT_EQ(reports[0], std::make_tuple(3u, 0u, 3000u));
    EXPECT_TRUE(cancelledFirst);
    EXPECT_TRUE(driverStoppedFirst);
    EXPECT_TRUE(workerStillThere);
    EXPECT_FALSE(state.blockNotificationWorker.joinable());

    // The next run's start lets cloud requests through again.
    AgentRunState next{u"", "config.json"};
    AgentRuntimeEnvironment environment;
    environment.clock = &clock;
    environment.identity = [] { return kIdentity; };
    environment.moduleDirectory = folder.Utf8();
    // A runtime with every component pointer null and an empty worker body still starts and shuts
    // down.
    AgentRuntime again(nullptr, nullptr, nullptr, nullptr, next, std::move(environment));
    again.Start(lifecycle, listener, {});
    EXPECT_FALSE(HttpRequestsStopping());
    again.Shutdown(lifecycle, {});
    EXPECT_FALSE(next.blockNotificationWorker.joinable());
}

// While an update monitor takes over, the stop leaves the driver service running for it.
TEST_F(AgentRuntimeTest, TheUpdateHandOffChoosesTheShutdownThatKeepsTheDriverServiceRunning) {
    for (const bool handOff : {false, true}) {
        SCOPED_TRACE(handOff ? "hand-off" : "no hand-off");
        // Resets the driver service each round, so a running service after the stop can only come
        // from this round's connect.
        services.SetState(kDriverServiceName, p::kServiceStopped);
        auto runtime = MakeRuntime();
        // Clears any stop the previous round left latched in the shared run state.
        state.stopRequested = false;
        runtime->Start(lifecycle, listener, PromptWorker());
        manager->Enable();
        ASSERT_TRUE(manager->Connect());
        runtime->SetUpdateHandOff(handOff);
        std::vector<uint32_t> reports;
        runtime->Shutdown(lifecycle, [&](uint32_t s, uint32_t, uint32_t) { reports.push_back(s); });
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(services.Get(kDriverServiceName).state, handOff ? p::kServiceRunning : p::kServiceStopped);
        EXPECT_FALSE(state.blockNotificationWorker.joinable());
    }
}

// The update hand-off reaches the runtime as a site: the running flag it reads ends with the stop's
// beginning, and the flag it sets under the runtime mutex (and clears again when the monitor ends
// first) decides the driver stop.
TEST_F(AgentRuntimeTest, TheHandOffSiteSeesTheRunAndChoosesTheDriverStop) {
    // Each change is applied in turn under the site's mutex; only the last one decides the driver
    // stop.
    struct Case {
        const char* name;
        std::vector<bool> changes;
        uint32_t driverAfterStop;
    };
    for (const Case& c : {Case{"never marked", {}, p::kServiceStopped}, Case{"marked", {true}, p::kServiceRunning},
                          Case{"marked, then the monitor ended", {true, false}, p::kServiceStopped}}) {
        SCOPED_TRACE(c.name);
        services.SetState(kDriverServiceName, p::kServiceStopped);
        auto runtime = MakeRuntime();
        IUpdateHandOffSite& site = *runtime;
        state.stopRequested = false;
        // The site reads the running flag: false before the start, true after it and false again
        // once the shutdown has begun.
        EXPECT_FALSE(site.ServiceRunning());
        runtime->Start(lifecycle, listener, PromptWorker());
        EXPECT_TRUE(site.ServiceRunning());
        manager->Enable();
        ASSERT_TRUE(manager->Connect());
        for (const bool change : c.changes) {
            // The site sets the hand-off flag only while holding the runtime mutex, the same lock
            // the stop takes to choose the driver stop.
            const std::lock_guard lock(site.RuntimeMutex());
            site.SetHandOffLocked(change);
        }
        runtime->Shutdown(lifecycle, {});
        EXPECT_FALSE(site.ServiceRunning());
        EXPECT_EQ(services.Get(kDriverServiceName).state, c.driverAfterStop);
    }
}

// The blocks the worker reads from the driver are published; the shutdown's driver stop ends the
// read that is pending then, so the worker signals its end in time.
TEST_F(AgentRuntimeTest, TheWorkerPublishesReadBlocksAndTheShutdownEndsItsPendingRead) {
    std::atomic<int> reads{0};
    // Other controls get a default answer; the first read returns two records and every later read
    // is left pending.
    devices.SetScript([&](const p::FakeDriverDevices::Call& call) {
        if (call.code != IOCTL_READ_BLOCK_NOTIFICATIONS) return p::FakeDriverDevices::Answer{};
        if (reads++ > 0) return p::FakeDriverDevices::Answer{0, {}, true};
        // The fourth field 1 comes out as an outbound block and 0 as an inbound one, as the checks
        // below show.
        std::vector<_BLOCK_NOTIFICATION> records{{7, 8, kSystemTimeOfNow, 1, 0}, {9, 10, kSystemTimeOfNow, 0, 0}};
        // The records go back as raw bytes, the form a driver read returns.
        const auto* bytes = reinterpret_cast<const uint8_t*>(records.data());
        return p::FakeDriverDevices::Answer{0, std::vector<uint8_t>(bytes, bytes + sizeof(_BLOCK_NOTIFICATION) * 2),
                                            false};
    });
    // Given "de", the published events carry the country code upper-cased as "DE".
    testing::ResolvingNotificationClient client{"de"};
    BlockNotificationProcessor processor(&client, nullptr, {}, {}, clock);
    BlockNotificationPoller poller(&processor, {});
    auto runtime = MakeRuntime();
    manager->Enable();
    ASSERT_TRUE(manager->Connect());
    // The worker body is the runtime's real notification loop over this poller.
    runtime->Start(lifecycle, listener, [&] { runtime->RunNotificationLoop(poller); });
    // A second read means the first batch has been handled and published and the worker now waits
    // in a pending read.
    for (int i = 0; i < 5000 && reads < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(reads.load(), 2);
    {
        const std::lock_guard lock(eventsMutex);
        ASSERT_EQ(events.size(), 2u);
        for (const ac::AgentEvent& event : events) {
            EXPECT_EQ(event.kind, ac::AgentEventKind::ConnectionBlocked);
            ASSERT_TRUE(event.blockNotice.has_value());
            EXPECT_EQ(event.blockNotice->countryCode, "DE");
            EXPECT_EQ(event.blockNotice->unixTimestamp, kNow);
        }
        EXPECT_EQ(events[0].blockNotice->direction, ac::BlockDirection::Outbound);
        EXPECT_EQ(events[1].blockNotice->direction, ac::BlockDirection::Inbound);
    }
    std::vector<uint32_t> reports;
    runtime->Shutdown(lifecycle, [&](uint32_t s, uint32_t, uint32_t) { reports.push_back(s); });
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(state.blockNotificationWorker.joinable());
    // No read is left in flight: the shutdown's driver stop ended the pending one.
    EXPECT_EQ(devices.InFlight(), 0u);
}

// A start step after the runtime's start fails (a pipe name is taken) while the worker waits in a
// driver read: the clean-up ends that read by stopping the driver before it joins the worker.
TEST_F(AgentRuntimeTest, TheCleanUpAfterAFailedStartEndsThePendingRead) {
    // With no connection the worker never reads, and the clean-up must still end without a pending
    // read.
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "read pending" : "driver not connected");
        std::atomic<int> reads{0};
        devices.SetScript([&](const p::FakeDriverDevices::Call& call) {
            if (call.code != IOCTL_READ_BLOCK_NOTIFICATIONS) return p::FakeDriverDevices::Answer{};
            ++reads;
            return p::FakeDriverDevices::Answer{0, {}, true};
        });
        testing::ResolvingNotificationClient client{"de"};
        BlockNotificationProcessor processor(&client, nullptr, {}, {}, clock);
        BlockNotificationPoller poller(&processor, {});
        state.stopRequested = false;
        auto runtime = MakeRuntime();
        if (connected) {
            manager->Enable();
            ASSERT_TRUE(manager->Connect());
        }
        runtime->Start(lifecycle, listener, [&] { runtime->RunNotificationLoop(poller); });
        if (connected) {
            // Waits until the worker sits in its pending read before the clean-up begins.
            for (int i = 0; i < 5000 && devices.InFlight() == 0; ++i) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(devices.InFlight(), 1u);
        }
        runtime->Stop(lifecycle);
        EXPECT_FALSE(state.blockNotificationWorker.joinable());
        EXPECT_FALSE(state.serviceRunning.load());
        EXPECT_EQ(devices.InFlight(), 0u);
        EXPECT_EQ(reads.load() > 0, connected);
    }
}

// Builds a runtime with no components on a clock that counts waits; the running flag is set so
// that a wait ends in the hook.
class WorkLoopWaitTest : public AgentRuntimeTest {
protected:
    std::unique_ptr<AgentRuntime> MakeWaitingRuntime() {
        AgentRuntimeEnvironment environment;
        environment.clock = &waitClock;
        environment.identity = [] { return kIdentity; };
        environment.moduleDirectory = folder.Utf8();
        state.serviceRunning = true;
        return std::make_unique<AgentRuntime>(nullptr, nullptr, nullptr, nullptr, state, std::move(environment));
    }

    testing::PollClock waitClock{kNow};
    std::atomic<int> hooks{0};
    PerPassHook hook = [this] { ++hooks; };
};

TEST_F(WorkLoopWaitTest, AStopDuringTheWaitEndsItAtOnceWithoutTheHook) {
    auto runtime = MakeWaitingRuntime();
    // The wait runs on another thread so the test can see it begin and then act on it.
    auto wait = std::async(std::launch::async, [&] { runtime->WorkLoopWait(hook); });
    ASSERT_TRUE(waitClock.AwaitWaits(1));
    {
        // What the stop control does.
        const std::lock_guard lock(state.wakeMutex);
        state.stopRequested = true;
        state.serviceRunning = false;
        state.wakeCondition.notify_all();
    }
    // The stop wakes the wait at once: no virtual time passes and, with the service no longer
    // running, the hook is skipped.
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waitClock.Monotonic(), 0ms);
    EXPECT_EQ(hooks.load(), 0);
}

TEST_F(WorkLoopWaitTest, AnUnwokenWaitLastsAMinuteThenRunsTheHook) {
    auto runtime = MakeWaitingRuntime();
    auto wait = std::async(std::launch::async, [&] { runtime->WorkLoopWait(hook); });
    ASSERT_TRUE(waitClock.AwaitWaits(1));
    // One second short of kWorkLoopIdleWait leaves the wait running; the last second ends it and
    // the hook runs once.
    waitClock.fake.Advance(59s);
    EXPECT_EQ(wait.wait_for(20ms), std::future_status::timeout);
    waitClock.fake.Advance(1s);
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(hooks.load(), 1);
}

// A wake that comes while the loop is between passes, or races with the start of the wait, ends
// the next wait without any time passing.
TEST_F(WorkLoopWaitTest, AWakeJustBeforeTheWaitIsNotLost) {
    auto runtime = MakeWaitingRuntime();
    // A wake before the wait makes the next wait return at once, run the hook and consume the wake
    // flag.
    runtime->Wake();
    runtime->WorkLoopWait(hook);
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_FALSE(state.wakeRequested.load());

    // Two hundred rounds of a wake racing the start of a wait; none may leave the wait blocked.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::thread waker([&] { runtime->Wake(); });
        auto wait = std::async(std::launch::async, [&] { runtime->WorkLoopWait(hook); });
        waker.join();
        if (wait.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the wake was lost";
            const std::lock_guard lock(state.wakeMutex);
            // Ends a stuck wait by clearing the flag under the wake mutex, because the future from
            // std::async blocks in its destructor until the task ends.
            state.serviceRunning = false;
            state.wakeCondition.notify_all();
            return;
        }
        // The wake may have landed after the wait ended; then the next wait takes it.
        if (state.wakeRequested.load()) runtime->WorkLoopWait(hook);
        EXPECT_FALSE(state.wakeRequested.load());
    }
    // No round waited on the clock: every wait ended through a wake.
    EXPECT_EQ(waitClock.Monotonic(), 0ms);
}

struct GateCase {
    const char* name;
    bool enabled;
    int64_t pausedUntil;
    bool active;
};

class ProtectionGateTest : public AgentRuntimeTest, public ::testing::WithParamInterface<GateCase> {};

// What one pass of the work loop sees of the driver while protection is on, off or paused.
TEST_P(ProtectionGateTest, TheWorkLoopReachesTheDriverOnlyWhileProtectionIsActive) {
    // One pass of the work loop; with protection inactive the connector and provider give nothing
    // and the service manager is never called.
    const GateCase& c = GetParam();
    auto runtime = MakeRuntime();
    state.protectionEnabled = c.enabled;
    state.protectionPausedUntil = c.pausedUntil;
    state.serviceRunning = true;
    state.SetDeviceIdentity(kIdentity);
    EXPECT_EQ(runtime->IsProtectionActive(), c.active);

    bool connected = false;
    std::shared_ptr<ac::IEnforcementClient> client;
    EnforcementRuntimeState enforcement;
    LaunchUpdateResult launch{true, ""};
    unsigned limit = 0;
    std::string identity;
    std::string version;
    std::filesystem::path installer;
    // The factory records what the runtime passes in; its iteration calls each callback once and
    // returns Exit, so RunWorkLoop returns after a single pass.
    WorkLoopRunner runner(
        [&](const std::string& id, const std::string& v, const std::filesystem::path& path, std::mutex&,
            const EnforcementConnector& connect, const EnforcementClientProvider& provide) -> WorkLoopIteration {
            identity = id;
            version = v;
            installer = path;
            return [&, connect, provide](const WorkLoopPassCallbacks& callbacks) {
                connected = connect();
                client = provide();
                enforcement = callbacks.enforcementState();
                // Nothing was staged in the folder, so the launch never hands off and reports an
                // error text.
                launch = callbacks.updateLauncher(path);
                limit = callbacks.perSetLimit;
                return WorkLoopIterationOutcome::Exit;
            };
        },
        {});
    runtime->RunWorkLoop(runner, listener, {}, {});

    EXPECT_EQ(identity, kIdentity);
    EXPECT_EQ(version, ProgramVersion());
    EXPECT_EQ(installer, StagedInstallerPath(folder.Utf8()));
    EXPECT_EQ(limit, 5'450'000u);
    EXPECT_FALSE(launch.handedOff);  // nothing is ever staged for a hand-off
    EXPECT_FALSE(launch.errorText.empty());
    EXPECT_EQ(connected, c.active);
    EXPECT_EQ(client != nullptr, c.active);
    EXPECT_EQ(enforcement.enabled, c.active);
    EXPECT_EQ(enforcement.connected, c.active);
    // The driver service runs only when the pass connected it.
    EXPECT_EQ(services.Get(kDriverServiceName).state, c.active ? p::kServiceRunning : p::kServiceStopped);
    if (!c.active) {
        EXPECT_EQ(services.Calls(), 0u);
    }
    // Clears the flag this test set, so the fixture's shared state starts the next case clear.
    state.serviceRunning = false;
}

// A deadline of 0 means no pause; a deadline at or before now has ended; -1 pauses until resumed;
// a later deadline pauses; off stays inactive whatever the deadline.
const GateCase kGateCases[] = {
    {"On", true, 0, true},
    {"PauseEndsNow", true, kNow, true},
    {"PauseEnded", true, kNow - 1, true},
    {"PausedUntilResumed", true, -1, false},
    {"PausedForASecond", true, kNow + 1, false},
    {"Off", false, 0, false},
};

INSTANTIATE_TEST_SUITE_P(States, ProtectionGateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace qvsky::service
