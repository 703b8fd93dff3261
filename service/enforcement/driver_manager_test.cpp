// The driver manager with fake clients, a fake service manager and virtual time.
#include "service/enforcement/driver_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/clock/clock_fake.h"
#include "platform/driver_device/driver_device_fake.h"
#include "platform/service_control/service_control_fake.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

// The manager runs against in-process devices, a service table with the driver service registered,
// and a virtual clock. Log lines are collected under a mutex because the watcher thread writes
// them too.
class DriverManagerTest : public testing::Test {
protected:
    DriverManagerTest() { services_.Add(kDriverServiceName); }

    // Every client the manager makes shares devices_, services_ and clock_, so the tests see the
    // opens and service calls of each replacement.
    std::unique_ptr<DriverManager> MakeManager() {
        DriverManagerEnvironment environment;
        environment.makeClient = [this](const LogCallback& log) {
            return std::make_shared<DriverInterface>(log, devices_, services_, clock_);
        };
        environment.services = &services_;
        environment.clock = &clock_;
        environment.fileLog = [this](const std::string& line) {
            const std::lock_guard lock(linesMutex_);
            fileLines_.push_back(line);
        };
        return std::make_unique<DriverManager>(
            [this](const std::string& line) {
                const std::lock_guard lock(linesMutex_);
                debugLines_.push_back(line);
            },
            std::move(environment));
    }

    // Moves virtual time in watcher-sized steps until `done` holds (or a minute has passed).
    bool AdvanceUntil(const std::function<bool()>& done) {
        // 120 steps of 500 ms are a minute of virtual time; the 5 ms real sleep lets the watcher
        // and waiting threads run between steps.
        for (int i = 0; i < 120 && !done(); ++i) {
            clock_.Advance(500ms);
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    p::FakeClock clock_;
    p::FakeDriverDevices devices_{clock_};
    p::FakeServiceControl services_;
    std::mutex linesMutex_;
    std::vector<std::string> fileLines_;
    std::vector<std::string> debugLines_;
};

// Before Enable, Connect makes no service call and the state stays Idle. After it, a second
// Connect makes no new service calls and opens no second device.
TEST_F(DriverManagerTest, ConnectNeedsEnableAndThenStartsTheServiceAndOpensTheDevice) {
    auto manager = MakeManager();
    EXPECT_FALSE(manager->Connect());
    EXPECT_EQ(services_.Calls(), 0u);
    EXPECT_EQ(manager->GetStatus().state, static_cast<uint32_t>(DriverConnectionState::Idle));

    manager->Enable();
    ASSERT_TRUE(manager->Connect());
    const DriverConnectionStatus status = manager->GetStatus();
    EXPECT_EQ(status.state, static_cast<uint32_t>(DriverConnectionState::Connected));
    EXPECT_TRUE(status.enabled);
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(services_.Get(kDriverServiceName).state, p::kServiceRunning);
    EXPECT_TRUE(manager->GetInterface()->IsOpen());

    const uint32_t calls = services_.Calls();
    EXPECT_TRUE(manager->Connect());
    EXPECT_EQ(services_.Calls(), calls);
    EXPECT_EQ(devices_.OpenCount(), 1u);
}

// With the device open failing, Connect returns false and leaves the state Disconnected with
// enabled still true; once the error is cleared, the next Connect succeeds.
TEST_F(DriverManagerTest, AFailedConnectLeavesProtectionEnabled) {
    auto manager = MakeManager();
    manager->Enable();
    devices_.SetOpenError(p::kErrorFileNotFound);
    EXPECT_FALSE(manager->Connect());
    EXPECT_EQ(manager->GetStatus().state, static_cast<uint32_t>(DriverConnectionState::Disconnected));
    EXPECT_TRUE(manager->GetStatus().enabled);
    {
        const std::lock_guard lock(linesMutex_);
        EXPECT_NE(
            std::find(debugLines_.begin(), debugLines_.end(), "DriverManager: Failed to initialize driver connection"),
            debugLines_.end());
    }
    devices_.SetOpenError(0);
    EXPECT_TRUE(manager->Connect());
}

// A read is pending on the first client when the service stops. The watcher must publish the
// disconnect, end that read with 0, put an unopened client in place and close the old one. The
// next Connect then starts the service a second time.
TEST_F(DriverManagerTest, TheWatcherReplacesTheClientWhenTheDriverServiceStops) {
    auto manager = MakeManager();
    manager->StartWatcher();
    manager->StartWatcher();  // a second call starts no second watcher
    manager->Enable();
    ASSERT_TRUE(manager->Connect());
    const auto first = manager->GetInterface();

    devices_.SetScript([](const p::FakeDriverDevices::Call&) { return p::FakeDriverDevices::Answer{0, {}, true}; });
    std::vector<_BLOCK_NOTIFICATION> records(1024);
    auto read = std::async(std::launch::async, [&] { return first->ReadBlockNotifications(records); });
    while (devices_.InFlight() == 0) std::this_thread::sleep_for(1ms);

    // The read is in flight by now, so it can only end when the watcher closes the old client.
    services_.SetState(kDriverServiceName, p::kServiceStopped);
    ASSERT_TRUE(AdvanceUntil([&] { return !manager->GetStatus().connected; }));
    EXPECT_EQ(read.get(), 0u);
    EXPECT_EQ(manager->GetStatus().state, static_cast<uint32_t>(DriverConnectionState::Disconnected));
    EXPECT_TRUE(manager->GetStatus().enabled);
    const auto replacement = manager->GetInterface();
    EXPECT_NE(replacement, first);
    EXPECT_FALSE(replacement->IsOpen());
    // The watcher closes the old client after it has published the new state.
    EXPECT_TRUE(AdvanceUntil([&] { return !first->IsOpen(); }));

    // The next connect starts the service again and opens the fresh client.
    ASSERT_TRUE(manager->Connect());
    // Two starts: the first Connect and this one.
    EXPECT_EQ(services_.Get(kDriverServiceName).starts, 2u);
    EXPECT_TRUE(manager->GetInterface()->IsOpen());
}

// Both paths run in one loop. The service is set to stopped first, so each round's Connect has to
// start it.
TEST_F(DriverManagerTest, StopStopsTheDriverServiceAndShutdownLeavesItRunning) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "Shutdown" : "Stop");
        services_.SetState(kDriverServiceName, p::kServiceStopped);
        auto manager = MakeManager();
        manager->StartWatcher();
        manager->Enable();
        ASSERT_TRUE(manager->Connect());
        const auto client = manager->GetInterface();
        shutdown ? manager->Shutdown() : manager->Stop();
        EXPECT_EQ(manager->GetStatus().state, static_cast<uint32_t>(DriverConnectionState::Disconnected));
        EXPECT_FALSE(manager->GetStatus().enabled);
        EXPECT_FALSE(client->IsOpen());
        EXPECT_EQ(manager->GetInterface(), client);  // kept, closed, for a later connect
        EXPECT_EQ(services_.Get(kDriverServiceName).state, shutdown ? p::kServiceRunning : p::kServiceStopped);
        manager.reset();
        // The destructor does not stop what Shutdown left running.
        EXPECT_EQ(services_.Get(kDriverServiceName).state, shutdown ? p::kServiceRunning : p::kServiceStopped);
    }
}

// With neither Stop nor Shutdown called, the destructor stops the service and leaves no device
// open.
TEST_F(DriverManagerTest, TheDestructorStopsTheDriverServiceWhenNothingElseDid) {
    auto manager = MakeManager();
    manager->Enable();
    ASSERT_TRUE(manager->Connect());
    manager.reset();
    EXPECT_EQ(services_.Get(kDriverServiceName).state, p::kServiceStopped);
    EXPECT_EQ(devices_.OpenDevices(), 0u);
}

TEST_F(DriverManagerTest, DisableStopsTheServiceAndPutsAFreshClientInPlace) {
    auto manager = MakeManager();
    manager->Enable();
    ASSERT_TRUE(manager->Connect());
    const auto client = manager->GetInterface();
    manager->Disable();
    EXPECT_EQ(manager->GetStatus().state, static_cast<uint32_t>(DriverConnectionState::Disconnected));
    EXPECT_FALSE(manager->GetStatus().enabled);
    EXPECT_EQ(services_.Get(kDriverServiceName).state, p::kServiceStopped);
    EXPECT_NE(manager->GetInterface(), client);
    EXPECT_FALSE(manager->GetInterface()->IsOpen());
    // Disable cleared enabled, so Connect fails without starting anything.
    EXPECT_FALSE(manager->Connect());
}

// The user switches protection off while the work loop connects; other threads take the connection
// lock meanwhile, as the block-notification worker does. Whatever the order, the switch wins: the
// driver service ends stopped, the client closed and protection off.
TEST_F(DriverManagerTest, ADisableDuringAConnectWins) {
    auto manager = MakeManager();
    std::atomic<bool> running{true};
    // Calls GetInterface in a loop through every round, so the connection lock is contended, as
    // the block-notification worker contends it.
    std::thread lockTaker([&] {
        while (running.load()) manager->GetInterface();
    });
    // 300 rounds vary the interleaving; each round enables again, so Disable always has work.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        manager->Enable();
        std::atomic<int> ready{0};
        // Each thread spins until both have arrived, so Connect and Disable start as close
        // together as the scheduler allows.
        auto startTogether = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread connect([&] {
            startTogether();
            manager->Connect();
        });
        std::thread disable([&] {
            startTogether();
            manager->Disable();
        });
        connect.join();
        disable.join();
        const DriverConnectionStatus status = manager->GetStatus();
        ASSERT_FALSE(status.enabled);
        ASSERT_FALSE(status.connected);
        ASSERT_EQ(services_.Get(kDriverServiceName).state, p::kServiceStopped);
        ASSERT_FALSE(manager->GetInterface()->IsOpen());
    }
    running.store(false);
    lockTaker.join();
}

// The flag starts set, so the first wait returns true at once. After ResetWake, the wait ends
// false only after 5000 ms of virtual time. Then Wake ends a new wait with true.
TEST_F(DriverManagerTest, WaitForWakeReturnsAtOnceWhenWokenAndFalseAfterItsTime) {
    auto manager = MakeManager();
    EXPECT_TRUE(manager->WaitForWake(5000));  // the flag starts set
    manager->ResetWake();
    auto waiting = std::async(std::launch::async, [&] { return manager->WaitForWake(5000); });
    ASSERT_TRUE(AdvanceUntil([&] { return waiting.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_FALSE(waiting.get());
    EXPECT_GE(clock_.Monotonic(), 5000ms);

    auto woken = std::async(std::launch::async, [&] { return manager->WaitForWake(5000); });
    // Wake may land before the wait begins; the flag stays set, so the wait still returns true.
    manager->Wake();
    EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace qvsky::service
