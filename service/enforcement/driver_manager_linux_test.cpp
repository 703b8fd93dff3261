// The driver manager and its client against the real driver host, run by a stand-in service manager
// of the test's own (runtime and state directories in a temporary folder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/testing/driver_host_service.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

// Each test gets its own runtime and state directories through environment variables, a running
// service-manager process and a registered driver host service. The DriverManager uses the default
// seams, except that the file log writes nothing and there is no debug log.
class DriverHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        managerProcess_ = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        // Nothing below can work without the service-manager process, so the set-up stops here if
        // it did not start.
        ASSERT_TRUE(managerProcess_->Running());
        ASSERT_NO_FATAL_FAILURE(testing::RegisterDriverHostService(control_, manager_));
        DriverManagerEnvironment environment;
        environment.fileLog = [](const std::string&) {};
        driverManager_ = std::make_unique<DriverManager>(nullptr, std::move(environment));
    }
    // The driver manager goes first, so its destructor can stop the driver service while the
    // service-manager process still runs; the environment variables are removed last.
    void TearDown() override {
        driverManager_.reset();
        managerProcess_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    // Reads the service's state through its own handle; it returns 0 when the service cannot be
    // opened or queried.
    uint32_t DriverServiceState() {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        if (control_.Open(manager_.Get(), kDriverServiceName, p::kServiceAllAccess, service.Out()) != 0 ||
            control_.QueryStatus(service.Get(), status) != 0) {
            return 0;
        }
        return status.currentState;
    }

    // Sends the stop control straight to the service manager, past DriverManager, so the manager
    // has to notice the stop on its own.
    bool StopDriverServiceFromOutside() {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        return control_.Open(manager_.Get(), kDriverServiceName, p::kServiceAllAccess, service.Out()) == 0 &&
               control_.Control(service.Get(), p::kServiceControlStop, status) == 0;
    }

    p::test::TempFolder folder_;
    std::unique_ptr<p::ServiceManagerProcess> managerProcess_;
    p::IServiceControl& control_ = p::SystemServiceControl();
    p::ScopedServiceControlHandle manager_{control_};
    std::unique_ptr<DriverManager> driverManager_;
};

// Checks the whole path against the real host: Connect starts the stopped service, then hash,
// count and IP rule calls go through the device.
TEST_F(DriverHostTest, ConnectStartsTheDriverAndWhatIsSentIsCounted) {
    EXPECT_EQ(DriverServiceState(), p::kServiceStopped);
    driverManager_->Enable();
    ASSERT_TRUE(driverManager_->Connect());
    EXPECT_EQ(DriverServiceState(), p::kServiceRunning);
    const auto client = driverManager_->GetInterface();
    ASSERT_TRUE(client && client->IsOpen());

    // 150,000 entries in one call; the count read back must match exactly.
    std::vector<_HASH_ENTRY> addresses(150'000);
    for (size_t i = 0; i < addresses.size(); ++i) addresses[i] = {i * 7919 + 1, i + 3};
    ASSERT_TRUE(client->AddIpHashArray(addresses.data(), static_cast<uint32_t>(addresses.size())));
    ASSERT_TRUE(client->AddDomainHashes({{1, 2}, {3, 4}, {5, 6}}));
    _HASH_COUNTS counts{};
    ASSERT_TRUE(client->GetHashCounts(counts));
    EXPECT_EQ(counts.IpItems, 150'000u);
    EXPECT_EQ(counts.DomainItems, 3u);

    // ClearHashes empties both tables, so the two counts add up to zero.
    client->ClearHashes();
    ASSERT_TRUE(client->GetHashCounts(counts));
    EXPECT_EQ(counts.IpItems + counts.DomainItems, 0u);

    _IP_RULE rule{};
    rule.Version = IP_RULE_VERSION;
    rule.Size = sizeof(_IP_RULE);
    rule.Id = 42;
    rule.Action = IP_RULE_ACTION_BLOCK;
    rule.Direction = IP_RULE_DIRECTION_BOTH;
    rule.Family = IP_RULE_FAMILY_IPV4;
    rule.Flags = IP_RULE_FLAG_REMOTE_ADDRESS;
    rule.RemoteAddress[0] = 10;
    rule.RemoteAddress[3] = 1;
    // The rule with Id 42 is then found by the live count, removed by that Id, and the table is
    // cleared.
    ASSERT_TRUE(client->AddIpRules({rule}));
    _IP_RULE_COUNTS rules{};
    ASSERT_TRUE(client->GetIpRuleCounts(rules));
    EXPECT_EQ(rules.LiveRules, 1u);
    EXPECT_TRUE(client->RemoveIpRules({42}));
    EXPECT_TRUE(client->ClearIpRules());
}

// The watcher polls every 500 ms, so the stop must show within one second; the client is replaced
// by an unopened one and protection stays enabled.
TEST_F(DriverHostTest, AStoppedDriverServiceIsNoticedWithinASecondAndTheNextConnectStartsItAgain) {
    driverManager_->StartWatcher();
    driverManager_->Enable();
    ASSERT_TRUE(driverManager_->Connect());
    const auto first = driverManager_->GetInterface();

    ASSERT_TRUE(StopDriverServiceFromOutside());
    const auto stopped = std::chrono::steady_clock::now();
    // The loop waits up to 5 s, so a slow notice fails the 1 s expectation instead of hanging the
    // test.
    while (driverManager_->GetStatus().connected && std::chrono::steady_clock::now() - stopped < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_FALSE(driverManager_->GetStatus().connected);
    EXPECT_TRUE(driverManager_->GetStatus().enabled);
    EXPECT_NE(driverManager_->GetInterface(), first);
    EXPECT_FALSE(driverManager_->GetInterface()->IsOpen());

    // Wait for the host to have unloaded, so the next connect finds the service stopped.
    for (int i = 0; i < 500 && DriverServiceState() != p::kServiceStopped; ++i) std::this_thread::sleep_for(10ms);
    // The replacement client is unopened, so this Connect must start the service again and open a
    // new device.
    ASSERT_TRUE(driverManager_->Connect());
    EXPECT_EQ(DriverServiceState(), p::kServiceRunning);
    _HASH_COUNTS counts{};
    EXPECT_TRUE(driverManager_->GetInterface()->GetHashCounts(counts));
}

// A read with nothing queued pends until RequestStop, then returns 0 records; after ResetStop the
// same handle answers other calls.
TEST_F(DriverHostTest, APendingReadEndsOnRequestStop) {
    driverManager_->Enable();
    ASSERT_TRUE(driverManager_->Connect());
    const auto client = driverManager_->GetInterface();
    std::vector<_BLOCK_NOTIFICATION> records(1024);
    auto read = std::async(std::launch::async, [&] { return client->ReadBlockNotifications(records); });
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);  // nothing queued: the read pends
    client->RequestStop();
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0u);
    // The handle still answers once the stop is reset.
    client->ResetStop();
    _HASH_COUNTS counts{};
    EXPECT_TRUE(client->GetHashCounts(counts));
}

}  // namespace
}  // namespace qvsky::service
