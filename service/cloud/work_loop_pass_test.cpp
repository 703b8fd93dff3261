// The work loop with the service's real parts against the test cloud: the status client with the
// health report read from the pass's own record, the runtime configuration, the policy sync with
// its cache file, and the statistics client. The driver is a recording client or none at all.
#include "service/cloud/work_loop_pass.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/file/file.h"
#include "service/cloud/status_api.h"
#include "service/cloud/sync_cycle.h"
#include "service/cloud/testing/policy_cache_fixture.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/cloud/testing/test_cloud_client.h"
#include "service/common/program_version.h"
#include "service/common/settings/config_document.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

using agent_contract::SyncState;
using testing::kTestCredential;
using testing::kTestIdentity;
using testing::TestCloudCommand;
using testing::TestCloudRequestCount;

constexpr int64_t kStart = 1700000000;

class WorkLoopPassTest : public testing::PolicyCacheFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        const auto found = testing::TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(testing::TestCloudReset());
        host = *found;
        configPath = folder_.Utf8(std::string(kConfigFileName));
        ASSERT_TRUE(platform::AppendToFile(configPath, std::string(R"({"clientCredential":")") + kTestCredential +
                                                           R"("})"));
        ASSERT_TRUE(config.LoadConfig(configPath));
        coordinator = std::make_unique<RuntimeConfigCoordinator>(&config, configPath, sink, clock);
        if (GetParam()) driver = std::make_shared<agent_contract::testing::RecordingEnforcementClient>();

        PolicyDataEndpoint endpoint{
            host, [] { return std::string(kTestCredential); },
            [](const std::string& version) { return "&name=TESTHOST&version=" + version + "&os=Test+OS"; }};
        cycle = std::make_unique<SyncCycle>(backend, std::move(endpoint), sink, sink, clock);
        statusClient = std::make_unique<StatusClient>(sink, sink, [this] { return HealthReport(); }, host,
                                                      ProgramVersion(), clock);
        statistics = std::make_unique<StatisticsClient>(sink, sink, host, ProgramVersion(), clock);
        statusSync = std::make_unique<StatusSync>(&config, coordinator.get(), statusClient.get(), UpdateCallbacks{},
                                                  &cycle->Loader(), &cycle->EnsureCoordinator(), &applier,
                                                  &cycle->Synchronizer(), [] { return false; }, sink);
        services = {&syncStatus, statusSync.get(), statistics.get(), &backend, &clock};
    }

    // What the composition root reports: the pass's own record of the policy sync.
    ClientHealthReport HealthReport() {
        ClientHealthReport report;
        report.capturedAt = clock.UnixSeconds();
        report.policySyncState = static_cast<SyncState>(syncStatus.state.load());
        report.lastPolicySyncAt = syncStatus.lastSyncAt.load();
        report.lastSuccessfulPolicySyncAt = syncStatus.lastSuccessfulSyncAt.load();
        return report;
    }

    // Runs the loop for `passes` passes, 30 s of virtual time apart.
    void RunLoop(int passes) {
        int waits = 0;
        WorkLoopRunner runner(
            [this](const std::string& identity, const std::string& version, const std::filesystem::path& installer,
                   std::mutex& mutex, const EnforcementConnector& connector,
                   const EnforcementClientProvider& provider) {
                return CreateWorkLoopIteration(services, identity, version, installer, mutex, connector, provider);
            },
            sink);
        const EnforcementConnector connector = [this] { return driver != nullptr; };
        const EnforcementClientProvider provider = [this] {
            return std::shared_ptr<agent_contract::IEnforcementClient>(driver);
        };
        runner.Run(
            kTestIdentity, ProgramVersion(), StagedInstallerPath(folder_.Utf8()), runMutex,
            [this](const RuntimeConfigState& state) { states.push_back(state); }, [](bool) {}, {}, [] {},
            [] { return false; }, EnforcementPerSetLimit,
            [this] { return EnforcementRuntimeState{driver != nullptr, driver != nullptr}; }, connector, provider,
            [this](SyncState state, const std::string& text) { reports.emplace_back(state, text); },
            [] { return true; }, [&] { return waits == passes; }, {},
            [&] {
                ++waits;
                clock.Advance(std::chrono::seconds(30));
            });
    }

    platform::FakeClock clock{kStart};
    LogCallback sink = [this](const std::string& line) { log.push_back(line); };
    std::u16string host;
    std::string configPath;
    ConfigManager config{nullptr, nullptr};
    std::unique_ptr<RuntimeConfigCoordinator> coordinator;
    StatusResultApplier applier{sink};
    std::unique_ptr<SyncCycle> cycle;
    std::unique_ptr<StatusClient> statusClient;
    std::unique_ptr<StatisticsClient> statistics;
    std::unique_ptr<StatusSync> statusSync;
    PolicySyncStatus syncStatus;
    WorkLoopPassServices services;
    std::shared_ptr<agent_contract::testing::RecordingEnforcementClient> driver;
    std::mutex runMutex;
    std::vector<RuntimeConfigState> states;
    std::vector<std::pair<SyncState, std::string>> reports;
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

    ASSERT_EQ(reports.size(), 2u);
    for (const auto& [state, text] : reports) {
        EXPECT_EQ(state, SyncState::Succeeded);
        EXPECT_EQ(text, "Sync completed");
    }
    EXPECT_EQ(syncStatus.state.load(), static_cast<uint32_t>(SyncState::Succeeded));
    EXPECT_EQ(syncStatus.lastSuccessfulSyncAt.load(), kStart + 30);
    EXPECT_GE(TestCloudRequestCount(status_api::kStatisticsPath), 1);
    EXPECT_EQ(statistics->GetCachedStatistics().knownThreatCount, 2u);

    ASSERT_FALSE(states.empty());
    EXPECT_FALSE(states.back().protectionPausePolicy.userPauseAllowed);
    EXPECT_EQ(states.back().protectionPausedUntilUnixSeconds, 1700003600);

    // The cache file holds the published entries, and the driver got them when there is one.
    EXPECT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(backend.CachePath())));
    if (driver) {
        EXPECT_EQ(driver->ipItems.size(), 1u);
        EXPECT_EQ(driver->domainItems.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Driver, WorkLoopPassTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Recording" : "None"; });

}  // namespace
}  // namespace qvsky::service
