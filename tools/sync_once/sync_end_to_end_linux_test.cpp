// The main road on Linux: the test cloud serves the blocklist, one sync cycle takes it into the cache
// and, through the driver client, into the driver host (started by the stand-in service manager);
// injected connections to listed addresses and DNS queries for listed names are then refused by the
// driver's own classify code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "driver/host/injection_socket.h"
#include "driver/kernel/message_socket.h"
#include "driver/testing/traffic_builders.h"
#include "platform/service_manager/service_manager_linux.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/cloud/testing/sync_cycle_fixture.h"
#include "service/enforcement/driver_manager.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
using testing::PolicySet;

// Each index yields one address and one name, so the first publish holds 200,000 lines; the second
// shifts the range by 1,000 and keeps that size.
constexpr int kListed = 100'000;

std::string AddressText(int i) {
    // 10.0.0.0/8 for the listed, 172.16.0.0/12 for the addresses that stay allowed.
    return "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
           std::to_string(i & 0xFF);
}
// Only indexes 0 to kListed - 1 are published first, so "host100000.blocked.example" is one past
// the end and stays allowed.
std::string DomainText(int i) { return "host" + std::to_string(i) + ".blocked.example"; }

class SyncEndToEndTest : public testing::SyncCycleFixture {
protected:
    void SetUp() override {
        SyncCycleFixture::SetUp();
        // When the base skipped (no test cloud) or failed, nothing below may run.
        if (IsSkipped() || HasFatalFailure()) return;
        // Set before the manager process starts so that what it launches inherits them; the
        // injection socket is looked for in the same run folder further down.
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("host-state").c_str(), 1);
        managerProcess = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(managerProcess->Running());
        ASSERT_EQ(control.OpenManager(p::kScManagerAllAccess, manager.Out()), 0u);
        p::ScopedServiceControlHandle service(control);
        ASSERT_EQ(control.Create(manager.Get(), kDriverServiceName, kDriverServiceName, p::kServiceAllAccess,
                                 p::kServiceKernelDriver, p::kServiceDemandStart, QVWARDEN_HOST_PROGRAM, service.Out()),
                  0u);
        // Discards the driver manager's file log, which this test does not check.
        DriverManagerEnvironment environment;
        environment.fileLog = [](const std::string&) {};
        driverManager = std::make_unique<DriverManager>(nullptr, std::move(environment));
        driverManager->Enable();
        ASSERT_TRUE(driverManager->Connect());
        driver = driverManager->GetInterface();
        // The host's socket can appear only after Connect returns, so this retries every 10 ms,
        // about 5 s in all, before failing.
        for (int attempt = 0; attempt < 500 && !injection; ++attempt) {
            injection = kernel::MessageClient::Connect(folder_.Utf8("run") + "/" + driver_host::kInjectionSocketFileName);
            if (!injection) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(injection, nullptr);
    }
    // Clients go first, while the host still serves them, then the driver manager, then the
    // service manager; the variables are unset so later tests do not inherit them.
    void TearDown() override {
        injection.reset();
        driver.reset();
        driverManager.reset();
        managerProcess.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    // An outbound connect from a fixed local endpoint to port 443; a missing verdict fails the
    // check and counts as not permitted.
    bool Permitted(const std::string& remote) {
        const auto attempt =
            driver_host::MakeAttempt(driver_host::ConnectionDirection::Outbound, "192.168.1.20", 50000, remote.c_str(), 443);
        const auto verdict = driver_host::SendInjection(*injection, attempt);
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    // A UDP (protocol 17) datagram to port 53 carrying a DNS query, so the driver judges it by the
    // name inside.
    bool NamePermitted(const std::string& name) {
        const auto endpoints = driver_host::MakeAttempt(driver_host::ConnectionDirection::Outbound, "192.168.1.20",
                                                        50001, "192.0.2.53", 53, 17);
        const auto verdict = driver_host::SendDatagram(*injection, endpoints, qvwarden_test::DnsQuery({name}));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    // After a cycle: the cache holds `expected`, the driver the cache's counts.
    void ExpectInStep(const PolicySet& expected) {
        // Counts are asserted first so the digest compares complete tables; the driver is then
        // compared against the cache, which already matches `expected`.
        EXPECT_EQ(state, agent_contract::SyncState::Succeeded) << text;
        ASSERT_EQ(cache->IpCount(), expected.ip.size());
        ASSERT_EQ(cache->DomainCount(), expected.domain.size());
        PolicySet held;
        for (const auto& e : IpTable()) held.ip.insert(e);
        for (const auto& e : DomainTable()) held.domain.insert(e);
        EXPECT_EQ(testing::DigestOf(held), testing::DigestOf(expected));
        _HASH_COUNTS counts{};
        ASSERT_TRUE(driver->GetHashCounts(counts));
        EXPECT_EQ(counts.IpItems, cache->IpCount());
        EXPECT_EQ(counts.DomainItems, cache->DomainCount());
    }

    // Writes the line into the blocklist text and files its hash as an address when it parses as
    // one, otherwise as a domain, mirroring how the published list is read.
    static void Add(std::string& blocklist, PolicySet& set, const std::string& line) {
        blocklist += line + "\n";
        if (const auto address = testing::HashOfAddress(line))
            set.ip.insert(*address);
        else
            set.domain.insert(testing::HashOfDomain(line));
    }

    std::unique_ptr<p::ServiceManagerProcess> managerProcess;
    p::IServiceControl& control = p::SystemServiceControl();
    p::ScopedServiceControlHandle manager{control};
    std::unique_ptr<DriverManager> driverManager;
    std::unique_ptr<kernel::MessageClient> injection;
};

TEST_F(SyncEndToEndTest, ResetThenIncrementalUpdateBlockListedAddressesAndNames) {
    std::string blocklist;
    PolicySet first;
    for (int i = 0; i < kListed; ++i) {
        Add(blocklist, first, AddressText(i));
        Add(blocklist, first, DomainText(i));
    }
    ASSERT_TRUE(testing::TestCloudCommand("publish", blocklist));
    ASSERT_EQ(Sync(), WorkLoopIterationOutcome::Continue);
    ExpectInStep(first);
    // The two ends of the range and one index in between.
    for (const int i : {0, 1, 4242, kListed - 1}) EXPECT_FALSE(Permitted(AddressText(i))) << AddressText(i);
    for (const char* other : {"172.16.0.1", "172.20.3.4", "192.0.2.77"}) EXPECT_TRUE(Permitted(other)) << other;
    for (const int i : {0, 1, 4242, kListed - 1}) EXPECT_FALSE(NamePermitted(DomainText(i))) << DomainText(i);
    // A parent of the listed names and an unlisted sibling must pass, so matching is by the exact
    // name.
    for (const std::string other : {"blocked.example", "fine.example", "host100000.blocked.example"})
        EXPECT_TRUE(NamePermitted(other)) << other;

    // Drop the first 1,000 addresses and names, add 1,000 new ones of each.
    std::string next;
    PolicySet second;
    // Indexes 1000 to kListed + 999: 0 to 999 are dropped, 100,000 to 100,999 are new, and the
    // rest stays.
    for (int i = 1000; i < kListed + 1000; ++i) {
        Add(next, second, AddressText(i));
        Add(next, second, DomainText(i));
    }
    ASSERT_TRUE(testing::TestCloudCommand("publish", next));
    // Cleared so the rebuild line searched for below can only come from this second cycle.
    log.clear();
    ASSERT_EQ(Sync(), WorkLoopIterationOutcome::Continue);
    ExpectInStep(second);
    // An incremental reply with removals: the driver is cleared and reloaded from the cache.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("policy removal rebuild") != std::string::npos; }));
    for (const int i : {1000, kListed, kListed + 999}) EXPECT_FALSE(Permitted(AddressText(i))) << AddressText(i);
    // Dropped entries must pass again, which holds only if the driver was emptied and not just
    // added to.
    for (const int i : {0, 500, 999}) EXPECT_TRUE(Permitted(AddressText(i))) << AddressText(i);
    for (const int i : {1000, kListed, kListed + 999}) EXPECT_FALSE(NamePermitted(DomainText(i))) << DomainText(i);
    for (const int i : {0, 500, 999}) EXPECT_TRUE(NamePermitted(DomainText(i))) << DomainText(i);
}

}  // namespace
}  // namespace qvsky::service
