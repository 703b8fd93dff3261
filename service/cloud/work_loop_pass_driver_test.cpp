// What the driver sees of the work loop's start and first pass, with a cache of two address and one
// domain entries on disk and the cloud out of reach (every request fails at once): the cache is loaded
// once at the start and the connection holds it through the first pass; protection switched off
// while a load runs leaves the driver empty; switched off and on again between two passes, the
// driver holds the cache again after the next, and only once a load of it succeeded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "service/cloud/testing/work_loop_pass_rig.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

using agent_contract::testing::RecordingEnforcementClient;

const std::vector<std::string> kStartUpLoad = {"ClearHashes", "AddIpHashArray 2", "AddDomainHashArray 1",
                                               "GetHashCounts"};

class WorkLoopPassDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A loopback address nobody serves.
        rig.emplace(folder_.Utf8(), u"127.0.0.9");
        rig->Wire();
        if (HasFatalFailure()) return;
        rig->services.driverGeneration = [this] { return generation; };
        // The cache as a finished sync leaves it.
        const auto cache = rig->backend.CreateCache();
        ASSERT_TRUE(cache->CreateNew(rig->backend.CachePath()));
        ASSERT_TRUE(cache->AppendIp({1, 2}) && cache->AppendIp({3, 4}) && cache->AppendDomain({5, 6}));
        const int64_t now = testing::WorkLoopPassRig::kStart;
        ASSERT_TRUE(cache->SetTimes(now, now) && cache->StoreDigest() && cache->Flush());
    }

    // Passes after the start, with the driver present while protection is on.
    void RunPasses(int passes, const std::function<void()>& betweenPasses = {}) {
        rig->RunLoop(
            passes, [this] { return protectionOn; },
            [this] { return protectionOn ? std::shared_ptr<agent_contract::IEnforcementClient>(driver) : nullptr; },
            [this] {
                return EnforcementRuntimeState{protectionOn, protectionOn, generation};
            },
            betweenPasses);
    }
    void RunFirstPass() { RunPasses(1); }

    // The protection switch's clear: the hash sets, the address rules, a new driver generation.
    void ClearLikeTheSwitch() {
        driver->ClearHashes();
        driver->ClearIpRules();
        ++generation;
    }

    platform::test::TempFolder folder_;
    std::optional<testing::WorkLoopPassRig> rig;
    std::shared_ptr<RecordingEnforcementClient> driver = std::make_shared<RecordingEnforcementClient>();
    bool protectionOn = true;
    uint64_t generation = 1;
};

TEST_F(WorkLoopPassDriverTest, TheFirstPassNeitherClearsNorReloadsWhatTheStartLoaded) {
    RunFirstPass();
    EXPECT_EQ(driver->calls, kStartUpLoad);
    EXPECT_EQ(driver->ipItems.size(), 2u);
    EXPECT_EQ(driver->domainItems.size(), 1u);
    EXPECT_TRUE(rig->syncStatus.driverHoldsCache.load());
}

// Off and on again while the loop waits: no pass sees protection off or the driver disconnected, yet
// the driver was emptied, and the next pass must load the cache into it again.
TEST_F(WorkLoopPassDriverTest, ProtectionSwitchedOffAndOnBetweenPassesGetsTheCacheBack) {
    bool switched = false;
    RunPasses(2, [&] {
        if (switched) return;
        switched = true;
        protectionOn = false;
        ClearLikeTheSwitch();
        protectionOn = true;
    });
    EXPECT_EQ(driver->ipItems.size(), 2u);
    EXPECT_EQ(driver->domainItems.size(), 1u);
    EXPECT_TRUE(rig->syncStatus.driverHoldsCache.load());
}

// The same, with the reload's domain add refused: the pass that reloads ends with the driver not
// holding the cache (the status reads "Degraded"), and the pass after it loads the cache again.
TEST_F(WorkLoopPassDriverTest, AReloadTheDriverRefusedIsMadeAgainAtTheNextPass) {
    std::vector<bool> heldAfterPass;
    RunPasses(3, [&] {
        heldAfterPass.push_back(rig->syncStatus.driverHoldsCache.load());
        if (heldAfterPass.size() != 1) return;
        protectionOn = false;
        ClearLikeTheSwitch();
        protectionOn = true;
        driver->failNextAddDomain = true;
    });
    EXPECT_EQ(heldAfterPass, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(driver->ipItems.size(), 2u);
    EXPECT_EQ(driver->domainItems.size(), 1u);
}

// The switch clears the driver (hash sets, then address rules) when it is called from the add call
// named by the case, before that call adds its pairs: the load's later pairs must not stay.
class SwitchedOffDuringTheLoadTest : public WorkLoopPassDriverTest,
                                     public ::testing::WithParamInterface<const char*> {};

TEST_P(SwitchedOffDuringTheLoadTest, LeavesTheDriverEmpty) {
    const std::string call = GetParam();
    driver->beforeCall = [this, call](const std::string& operation) {
        if (!protectionOn || operation.rfind(call, 0) != 0) return;
        protectionOn = false;
        ClearLikeTheSwitch();
    };
    RunFirstPass();
    EXPECT_TRUE(driver->ipItems.empty());
    EXPECT_TRUE(driver->domainItems.empty());
    EXPECT_FALSE(rig->syncStatus.driverHoldsCache.load());
}

INSTANTIATE_TEST_SUITE_P(Calls, SwitchedOffDuringTheLoadTest, ::testing::Values("AddIpHashArray", "AddDomainHashArray"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
}  // namespace qvsky::service
