// The work loop with the service's real parts against the test cloud: the status client with the
// health report read from the pass's own record, the runtime configuration, the policy sync with
// its cache file, and the statistics client. The driver is a recording client or none at all.
#include "service/cloud/work_loop_pass.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/testing/test_support.h"
#include "service/cloud/status_api.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/cloud/testing/test_cloud_client.h"
#include "service/cloud/testing/work_loop_pass_rig.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

using agent_contract::SyncState;
using testing::TestCloudCommand;
using testing::TestCloudRequestCount;

class WorkLoopPassTest : public ::testing::Test, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        const auto found = testing::TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(testing::TestCloudReset());
        rig.emplace(folder_.Utf8(), *found);
        rig->Wire();
        if (HasFatalFailure()) return;
        if (GetParam()) driver = std::make_shared<agent_contract::testing::RecordingEnforcementClient>();
    }

    void RunLoop(int passes) {
        rig->RunLoop(
            passes, [this] { return driver != nullptr; },
            [this] { return std::shared_ptr<agent_contract::IEnforcementClient>(driver); },
            [this] {
                return EnforcementRuntimeState{driver != nullptr, driver != nullptr};
            });
    }

    platform::test::TempFolder folder_;
    std::optional<testing::WorkLoopPassRig> rig;
    std::shared_ptr<agent_contract::testing::RecordingEnforcementClient> driver;
};

TEST_P(WorkLoopPassTest, PassesPollTheStatusOnceAMinuteAndSyncThePolicy) {
    ASSERT_TRUE(TestCloudCommand("publish", "203.0.113.7\nblocked.example\n"));
    ASSERT_TRUE(TestCloudCommand(
        "status/reply",
        R"({"health_accepted":true,"protection_pause_policy":{"user_pause_allowed":false,"paused_until":1700003600}})"));
    RunLoop(2);

    EXPECT_EQ(TestCloudRequestCount(status_api::kStatusPath), 1);
    std::string health;
    ASSERT_TRUE(TestCloudCommand("status/last-health", {}, &health));
    EXPECT_NE(health.find(R"("policy_sync":"running")"), std::string::npos) << health;

    ASSERT_EQ(rig->reports.size(), 2u);
    for (const auto& [state, text] : rig->reports) {
        EXPECT_EQ(state, SyncState::Succeeded);
        EXPECT_EQ(text, "Sync completed");
    }
    EXPECT_EQ(rig->syncStatus.state.load(), static_cast<uint32_t>(SyncState::Succeeded));
    EXPECT_EQ(rig->syncStatus.lastSuccessfulSyncAt.load(), testing::WorkLoopPassRig::kStart + 30);
    EXPECT_GE(TestCloudRequestCount(status_api::kStatisticsPath), 1);
    EXPECT_EQ(rig->statistics->GetCachedStatistics().knownThreatCount, 2u);

    ASSERT_FALSE(rig->states.empty());
    EXPECT_FALSE(rig->states.back().protectionPausePolicy.userPauseAllowed);
    EXPECT_EQ(rig->states.back().protectionPausedUntilUnixSeconds, 1700003600);

    // The cache file holds the published entries, and the driver got them when there is one.
    EXPECT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(rig->backend.CachePath())));
    if (driver) {
        EXPECT_EQ(driver->ipItems.size(), 1u);
        EXPECT_EQ(driver->domainItems.size(), 1u);
    }
}

// A first update replaces the new, empty cache, and the driver refuses the replacement's domain add
// once: that pass ends with the driver not holding the cache (the status reads "Degraded"), the next
// loads it again.
class WorkLoopPassRefusedLoadTest : public WorkLoopPassTest {};

TEST_P(WorkLoopPassRefusedLoadTest, AReplacementLoadTheDriverRefusedIsMadeAgainAtTheNextPass) {
    ASSERT_TRUE(TestCloudCommand("publish", "203.0.113.7\nblocked.example\n"));
    driver->failNextAddDomain = true;
    std::vector<bool> heldAfterPass;
    rig->RunLoop(
        2, [] { return true; }, [this] { return std::shared_ptr<agent_contract::IEnforcementClient>(driver); },
        [] {
            return EnforcementRuntimeState{true, true};
        },
        [&] { heldAfterPass.push_back(rig->syncStatus.driverHoldsCache.load()); });
    EXPECT_EQ(heldAfterPass, (std::vector<bool>{false, true}));
    EXPECT_EQ(driver->ipItems.size(), 1u);
    EXPECT_EQ(driver->domainItems.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Driver, WorkLoopPassTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Recording" : "None"; });
INSTANTIATE_TEST_SUITE_P(Driver, WorkLoopPassRefusedLoadTest, ::testing::Values(true),
                         [](const auto&) { return "Recording"; });

}  // namespace
}  // namespace qvsky::service
