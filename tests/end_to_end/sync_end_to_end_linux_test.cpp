// The main road on Linux: the test cloud serves the blocklist, one sync cycle takes it into the cache
// and, through the driver client, into the driver host (started by the stand-in service manager);
// injected connections to listed addresses and DNS queries for listed names are then refused by the
// driver's own classify code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "service/cloud/testing/policy_data_builder.h"
#include "service/enforcement/driver_manager.h"
#include "tests/end_to_end/testing/driver_host_fixture.h"

namespace qvsky::service {
namespace {

using testing::PolicySet;

constexpr int kListed = 100'000;

std::string AddressText(int i) {
    // 10.0.0.0/8 for the listed, 172.16.0.0/12 for the addresses that stay allowed.
    return "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
           std::to_string(i & 0xFF);
}
std::string DomainText(int i) { return "host" + std::to_string(i) + ".blocked.example"; }

class SyncEndToEndTest : public testing::DriverHostFixture {
protected:
    // After a cycle: the cache holds `expected`, the driver the cache's counts.
    void ExpectInStep(const PolicySet& expected) {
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

    static void Add(std::string& blocklist, PolicySet& set, const std::string& line) {
        blocklist += line + "\n";
        if (const auto address = testing::HashOfAddress(line))
            set.ip.insert(*address);
        else
            set.domain.insert(testing::HashOfDomain(line));
    }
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
    for (const int i : {0, 1, 4242, kListed - 1}) EXPECT_FALSE(Permitted(AddressText(i))) << AddressText(i);
    for (const char* other : {"172.16.0.1", "172.20.3.4", "192.0.2.77"}) EXPECT_TRUE(Permitted(other)) << other;
    for (const int i : {0, 1, 4242, kListed - 1}) EXPECT_FALSE(NamePermitted(DomainText(i))) << DomainText(i);
    for (const std::string other : {"blocked.example", "fine.example", "host100000.blocked.example"})
        EXPECT_TRUE(NamePermitted(other)) << other;

    // Drop the first 1,000 addresses and names, add 1,000 new ones of each.
    std::string next;
    PolicySet second;
    for (int i = 1000; i < kListed + 1000; ++i) {
        Add(next, second, AddressText(i));
        Add(next, second, DomainText(i));
    }
    ASSERT_TRUE(testing::TestCloudCommand("publish", next));
    log.clear();
    ASSERT_EQ(Sync(), WorkLoopIterationOutcome::Continue);
    ExpectInStep(second);
    // An incremental reply with removals: the driver is cleared and reloaded from the cache.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("policy removal rebuild") != std::string::npos;
    }));
    for (const int i : {1000, kListed, kListed + 999}) EXPECT_FALSE(Permitted(AddressText(i))) << AddressText(i);
    for (const int i : {0, 500, 999}) EXPECT_TRUE(Permitted(AddressText(i))) << AddressText(i);
    for (const int i : {1000, kListed, kListed + 999}) EXPECT_FALSE(NamePermitted(DomainText(i))) << DomainText(i);
    for (const int i : {0, 500, 999}) EXPECT_TRUE(NamePermitted(DomainText(i))) << DomainText(i);
}

}  // namespace
}  // namespace qvsky::service
