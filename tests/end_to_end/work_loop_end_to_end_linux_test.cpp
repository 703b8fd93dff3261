// The service's periodic pass on Linux, end to end: the work loop with the real status client, status
// sync, policy components and statistics client against the test cloud, and the driver host behind
// the driver manager (started by the stand-in service manager): the first pass reports a running sync
// in its health report, takes the blocklist into the driver, reaches the listener with the cloud's
// pause policy and fetches the statistics; a second pass within the minute asks no status.
#include <gtest/gtest.h>

#include <optional>

#include "service/cloud/status_api.h"
#include "service/cloud/testing/work_loop_pass_rig.h"
#include "tests/end_to_end/testing/driver_host_fixture.h"

namespace qvsky::service {
namespace {

using agent_contract::SyncState;

class WorkLoopEndToEndTest : public testing::DriverHostFixture {
protected:
    void SetUp() override {
        DriverHostFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        rig.emplace(folder_.Utf8("loop"), *testing::TestCloudHost());
        rig->Wire();
    }

    void RunLoop(int passes) {
        rig->RunLoop(
            passes, [this] { return driverManager->Connect(); }, [this] { return driverManager->GetInterface(); },
            [this] {
                const DriverConnectionStatus status = driverManager->GetStatus();
                return EnforcementRuntimeState{status.enabled, status.connected};
            });
    }

    std::optional<testing::WorkLoopPassRig> rig;
};

TEST_F(WorkLoopEndToEndTest, PassesReportRunningBlockTheListAndPollTheStatusOnceAMinute) {
    ASSERT_TRUE(testing::TestCloudCommand("publish", "203.0.113.7\nblocked-loop.example\n"));
    ASSERT_TRUE(testing::TestCloudCommand(
        "status/reply",
        R"({"health_accepted":true,"protection_pause_policy":{"user_pause_allowed":false,"paused_until":1700003600}})"));
    EXPECT_TRUE(Permitted("203.0.113.7")) << "nothing is listed before the first pass";

    // Two passes 30 s apart: the second is within the minute and asks no status.
    RunLoop(2);
    EXPECT_EQ(testing::TestCloudRequestCount(status_api::kStatusPath), 1);
    std::string health;
    ASSERT_TRUE(testing::TestCloudCommand("status/last-health", {}, &health));
    EXPECT_NE(health.find(R"("policy_sync":"running")"), std::string::npos) << health;
    ASSERT_EQ(rig->reports.size(), 2u);
    for (const auto& report : rig->reports)
        EXPECT_EQ(report, std::make_pair(SyncState::Succeeded, std::string("Sync completed")))
            << ::testing::PrintToString(rig->log);
    EXPECT_GE(testing::TestCloudRequestCount(status_api::kStatisticsPath), 1);
    EXPECT_EQ(rig->statistics->GetCachedStatistics().knownThreatCount, 2u);
    ASSERT_FALSE(rig->states.empty());
    EXPECT_FALSE(rig->states.back().protectionPausePolicy.userPauseAllowed);
    EXPECT_EQ(rig->states.back().protectionPausedUntilUnixSeconds, 1700003600);

    EXPECT_FALSE(Permitted("203.0.113.7"));
    EXPECT_FALSE(NamePermitted("blocked-loop.example"));
    EXPECT_TRUE(Permitted("198.51.100.1"));
    EXPECT_TRUE(NamePermitted("fine.example"));
}

}  // namespace
}  // namespace qvsky::service
