// The Remote Desktop quarantine on Linux from end to end: QVSkyEventLog writes ten failed logons into
// the event log stand-in, the logon monitor reads them at its next poll and quarantines the address
// through the real driver manager into the driver host (started by the stand-in service manager),
// whose classify code then refuses the address's inbound connects until the ban ends. The polls run
// on a virtual clock that starts at the real time, so the driver's own clock agrees with the bans.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "driver/host/injection_socket.h"
#include "driver/kernel/message_socket.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/rdp_logon_monitor.h"
#include "service/enforcement/testing/poll_clock.h"
#include "service/enforcement/testing/driver_host_service.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace host = driver_host;

constexpr int64_t kSecond = 10'000'000;

int64_t RealUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class RdpQuarantineEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        managerProcess_ = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(managerProcess_->Running());
        ASSERT_NO_FATAL_FAILURE(testing::RegisterDriverHostService(control_, manager_));
        DriverManagerEnvironment environment;
        environment.fileLog = [](const std::string&) {};
        driverManager_ = std::make_unique<DriverManager>(nullptr, std::move(environment));
        driverManager_->Enable();
        ASSERT_TRUE(driverManager_->Connect());
        for (int attempt = 0; attempt < 500 && !injection_; ++attempt) {
            injection_ = kernel::MessageClient::Connect(folder_.Utf8("run") + "/" + host::kInjectionSocketFileName);
            if (!injection_) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(injection_, nullptr);
    }
    void TearDown() override {
        monitor_.reset();
        injection_.reset();
        driverManager_.reset();
        managerProcess_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    uint32_t LiveRules() {
        _IP_RULE_COUNTS counts{};
        return driverManager_->GetInterface()->GetIpRuleCounts(counts) ? counts.LiveRules : 0xFFFFFFFF;
    }

    bool InboundPermitted(const char* remote) {
        const auto verdict = host::SendInjection(
            *injection_, host::MakeAttempt(host::ConnectionDirection::Inbound, "10.0.0.5", 3389, remote, 51000));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    p::test::TempFolder folder_;
    std::unique_ptr<p::ServiceManagerProcess> managerProcess_;
    p::IServiceControl& control_ = p::SystemServiceControl();
    p::ScopedServiceControlHandle manager_{control_};
    std::unique_ptr<DriverManager> driverManager_;
    std::unique_ptr<kernel::MessageClient> injection_;
    testing::PollClock clock_{RealUnixSeconds()};
    std::unique_ptr<RdpLogonMonitor> monitor_;
};

TEST_F(RdpQuarantineEndToEndTest, TenFailedLogonsQuarantineTheAddressInTheDriverUntilTheBanEnds) {
    RdpLogonMonitorEnvironment environment;
    environment.clock = &clock_;
    environment.now = [this] { return clock_.UnixSeconds() * kSecond; };
    monitor_ = std::make_unique<RdpLogonMonitor>(driverManager_.get(), nullptr, std::move(environment));
    RdpBruteForceProtectionSettings settings;
    settings.banDurationSeconds = 2;
    monitor_->ApplySettings(settings);
    monitor_->Start();
    ASSERT_TRUE(clock_.AwaitWaits(1));
    EXPECT_TRUE(InboundPermitted("198.51.100.23"));

    const std::string append = std::string(QVSKY_EVENT_LOG_PROGRAM) + " append Security 4625 --count 10 --time " +
                               std::to_string(clock_.UnixSeconds()) +
                               " LogonType=UInt32:10 IpAddress=String:198.51.100.23 IpPort=String:0 >/dev/null";
    ASSERT_EQ(std::system(append.c_str()), 0);
    ASSERT_TRUE(clock_.Poll());
    EXPECT_EQ(LiveRules(), 1u);
    const auto quarantines = monitor_->GetActiveQuarantines(10);
    ASSERT_EQ(quarantines.size(), 1u);
    EXPECT_EQ(quarantines[0].remoteAddress, "198.51.100.23");
    EXPECT_TRUE(quarantines[0].enforcementApplied);
    EXPECT_FALSE(InboundPermitted("198.51.100.23"));
    EXPECT_TRUE(InboundPermitted("198.51.100.24"));

    // The 2 s ban has ended by the next poll, which removes its rule.
    ASSERT_TRUE(clock_.Poll());
    EXPECT_EQ(LiveRules(), 0u);
    EXPECT_TRUE(monitor_->GetActiveQuarantines(10).empty());
    EXPECT_TRUE(InboundPermitted("198.51.100.23"));
    monitor_->Stop();
}

}  // namespace
}  // namespace qvsky::service
