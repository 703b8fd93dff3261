// The coordinator against real files and a virtual clock: reloads after outside edits, the change
// flags of each apply, and the one-time cut of a pause beyond the policy.
#include "service/common/settings/runtime_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock/clock_fake.h"
#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

// The fake clock's starting Unix time. Deadlines in the tests are written relative to it: 1000500
// is kNow + 500, and 1003600 is kNow + 3600.
constexpr int64_t kNow = 1'000'000;

// Each test gets a fresh temporary folder, the config path inside it, a store built from two null
// arguments, a fake clock at kNow, and a coordinator wired to the store, path and clock.
class RuntimeConfigTest : public testing::Test {
protected:
    // Members are initialised in declaration order, not list order. folder_ comes first so path_
    // can be built from it, and coordinator_ comes last so it receives the already built store_,
    // path_ and clock_.
    RuntimeConfigTest()
        : path_(folder_.Utf8(kConfigFileName)),
          store_(nullptr, nullptr),
          clock_(kNow),
          coordinator_(&store_, path_, nullptr, clock_) {}

    // An edit from outside the service, with a write time that surely differs from the last one.
    void EditOutside(std::string_view content) {
        // Deleting first makes the append write the content as a whole new file instead of
        // extending the previous edit.
        platform::DeleteFileAt(path_);
        ASSERT_TRUE(platform::AppendToFile(path_, content));
        const auto file = platform::test::PathFromUtf8(path_);
        // Each edit moves the write time forward by a growing number of seconds (1, 2, 3, ...).
        // Two edits made within the same clock tick therefore still carry different write times.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(++edits_));
    }
    // The "<missing>" fallback makes the find() checks below simply fail when the file is absent.
    std::string Read() const { return platform::ReadWholeFile(path_).value_or("<missing>"); }

    platform::test::TempFolder folder_;
    std::string path_;
    ConfigManager store_;
    platform::FakeClock clock_;
    RuntimeConfigCoordinator coordinator_;
    // Counts the outside edits. EditOutside uses it as its write-time offset.
    int edits_ = 0;
};

// The reloaded state reports the cloud value 1002000 as the effective deadline, while the local
// value stays 1000500.
TEST_F(RuntimeConfigTest, ReloadBuildsTheStateAndFailsOnAMissingFile) {
    RuntimeConfigState state;
    state.debugMode = true;
    // No edit has been made yet, so the file does not exist.
    EXPECT_FALSE(coordinator_.Reload(state));
    EXPECT_TRUE(state.debugMode);  // untouched
    EditOutside(R"({"debugMode":true,"localProtectionPausedUntilUnixSeconds":1000500,
                    "cloudProtectionPausedUntilUnixSeconds":1002000,
                    "rdpBruteForceProtection":{"allowlistedRemoteAddresses":["10.1.1.1"]}})");
    ASSERT_TRUE(coordinator_.Reload(state));
    EXPECT_TRUE(state.debugMode);
    EXPECT_EQ(state.localProtectionPausedUntilUnixSeconds, 1'000'500);
    EXPECT_EQ(state.protectionPausedUntilUnixSeconds, 1'002'000);
    EXPECT_EQ(state.rdpBruteForceProtection.allowlistedRemoteAddresses, std::vector<std::string>{"10.1.1.1"});
    // Nothing changed since the reload.
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);
}

TEST_F(RuntimeConfigTest, ReloadIfChangedFollowsOutsideEditsAndWaitsOutBrokenOnes) {
    EditOutside(R"({"showBlockNotifications":true})");
    RuntimeConfigState state;
    ASSERT_TRUE(coordinator_.Reload(state));
    // Repeated checks without an edit stay quiet.
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);

    EditOutside(R"({"showBlockNotifications":false,"verboseMode":true})");
    // Only showBlockNotifications has a flag of its own here. The verboseMode change shows up only
    // in changed and in the state.
    const RuntimeConfigUpdate update = coordinator_.ReloadIfChanged();
    EXPECT_TRUE(update.changed);
    EXPECT_TRUE(update.showBlockNotificationsChanged);
    EXPECT_FALSE(update.pauseDeadlineChanged);
    EXPECT_FALSE(update.pausePolicyChanged);
    EXPECT_FALSE(update.rdpSettingsChanged);
    EXPECT_TRUE(update.state.verboseMode);
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);

    // A wrong-typed value makes the file unusable. The check reports nothing, and the store keeps
    // the last good values, including verboseMode true.
    EditOutside(R"({"showBlockNotifications":"no"})");
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);
    // The same broken file is not reported on a second check either.
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);
    EXPECT_TRUE(store_.verboseMode);

    // The next valid edit is compared with the last good load: showBlockNotifications goes from
    // false to its default true, and verboseMode from true to its default false.
    EditOutside(R"({"rdpBruteForceProtection":{"enabled":false}})");
    const RuntimeConfigUpdate repaired = coordinator_.ReloadIfChanged();
    EXPECT_TRUE(repaired.changed);
    EXPECT_TRUE(repaired.rdpSettingsChanged);
    EXPECT_TRUE(repaired.showBlockNotificationsChanged);  // back to its default, true
    EXPECT_FALSE(repaired.state.verboseMode);
}

TEST_F(RuntimeConfigTest, AppliesReportWhatChangedAndOwnSavesAreNotReloaded) {
    RuntimeConfigUpdate update;
    agent_contract::DesktopDisplayPreferences preferences;
    preferences.languageCode = "sv_SE";
    // A language change alone sets changed but none of the four specific flags.
    ASSERT_TRUE(coordinator_.ApplyDisplayPreferences(preferences, update));
    EXPECT_TRUE(update.changed);
    EXPECT_FALSE(update.showBlockNotificationsChanged || update.pauseDeadlineChanged || update.pausePolicyChanged ||
                 update.rdpSettingsChanged);
    // The coordinator's own save is not taken for an outside edit.
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);

    agent_contract::AgentConfiguration configuration;
    // kNow + 600 = 1000600, a local pause ten minutes ahead with no cloud deadline.
    configuration.localProtectionPausedUntilUnixSeconds = kNow + 600;
    ASSERT_TRUE(coordinator_.ApplyAgentConfiguration(configuration, update));
    EXPECT_TRUE(update.pauseDeadlineChanged);
    EXPECT_EQ(update.state.protectionPausedUntilUnixSeconds, kNow + 600);
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);
}

TEST_F(RuntimeConfigTest, AFailedApplyLeavesTheOutputAndCacheAlone) {
    // A stored failureThreshold of 0 makes both applies below fail, and update keeps changed
    // false.
    EditOutside(R"({"rdpBruteForceProtection":{"failureThreshold":0}})");
    RuntimeConfigUpdate update;
    EXPECT_FALSE(coordinator_.ApplyAgentConfiguration({}, update));
    EXPECT_FALSE(update.changed);
    EXPECT_FALSE(coordinator_.ApplyCloudStatus(
        [] {
            CloudStatusResult result;
            result.cloudPauseDeadlinePresent = true;
            return result;
        }(),
        update));
    // A coordinator without a store fails every operation.
    RuntimeConfigCoordinator withoutStore(nullptr, path_, nullptr, clock_);
    RuntimeConfigState state;
    EXPECT_FALSE(withoutStore.Reload(state));
    EXPECT_FALSE(withoutStore.ReloadIfChanged().changed);
    EXPECT_FALSE(withoutStore.ApplyDisplayPreferences({}, update));
}

TEST_F(RuntimeConfigTest, CloudStatusSavesOnlyWhatMoved) {
    // 999000 is before kNow, so the stored cloud deadline has already ended. "keep" is a key the
    // config does not know, and it must survive the saves.
    EditOutside(R"({"cloudProtectionPausedUntilUnixSeconds":999000,"keep":1})");
    RuntimeConfigState state;
    ASSERT_TRUE(coordinator_.Reload(state));
    RuntimeConfigUpdate update;
    // An expired stored cloud deadline is rewritten as 0; the effective deadline did not move.
    ASSERT_TRUE(coordinator_.ApplyCloudStatus(CloudStatusResult{}, update));
    EXPECT_EQ(store_.cloudProtectionPausedUntilUnixSeconds, 0);
    EXPECT_NE(Read().find("\"cloudProtectionPausedUntilUnixSeconds\": 0"), std::string::npos);
    EXPECT_FALSE(update.changed);
    EXPECT_FALSE(update.pauseDeadlineChanged);

    // Nothing to do: no save, the cached state comes back.
    const std::string before = Read();
    // The second identical reply finds nothing to rewrite, so the file text stays byte for byte
    // the same.
    ASSERT_TRUE(coordinator_.ApplyCloudStatus(CloudStatusResult{}, update));
    EXPECT_FALSE(update.changed);
    EXPECT_EQ(Read(), before);

    CloudStatusResult paused;
    paused.pausePolicyPresent = true;
    paused.userPauseAllowed = false;
    paused.cloudPauseDeadlinePresent = true;
    paused.cloudPauseDeadline = kNow + 900;
    // Both the policy (user pauses no longer allowed) and the deadline (kNow + 900) move in one
    // reply.
    ASSERT_TRUE(coordinator_.ApplyCloudStatus(paused, update));
    EXPECT_TRUE(update.changed);
    EXPECT_TRUE(update.pausePolicyChanged);
    EXPECT_TRUE(update.pauseDeadlineChanged);
    EXPECT_EQ(update.state.protectionPausedUntilUnixSeconds, kNow + 900);
    EXPECT_FALSE(update.state.protectionPausePolicy.userPauseAllowed);
    // The save rewrites the file but keeps the unknown key.
    EXPECT_NE(Read().find("\"keep\": 1"), std::string::npos);

    // The same reply again: the deadline is saved again but nothing changed.
    ASSERT_TRUE(coordinator_.ApplyCloudStatus(paused, update));
    // The repeated reply leaves changed false even though the deadline is saved again.
    EXPECT_FALSE(update.changed);

    // Time passes beyond the cloud's deadline: the next reply without one clears it.
    clock_.Advance(std::chrono::seconds(901));
    // After 901 s the clock is one second past kNow + 900, so the cloud deadline has ended.
    paused.cloudPauseDeadlinePresent = false;
    ASSERT_TRUE(coordinator_.ApplyCloudStatus(paused, update));
    EXPECT_TRUE(update.changed);
    EXPECT_TRUE(update.pauseDeadlineChanged);
    EXPECT_EQ(update.state.protectionPausedUntilUnixSeconds, 0);
    EXPECT_EQ(store_.cloudProtectionPausedUntilUnixSeconds, 0);
}

TEST_F(RuntimeConfigTest, AStoredDeadlineBeyondThePolicyIsClampedOnceAndDoesNotRenew) {
    // The stored local deadline 2000000 lies far beyond what a 3600-second policy allows from
    // kNow.
    EditOutside(R"({"protectionPausePolicy":{"maxPauseSeconds":3600},
                    "localProtectionPausedUntilUnixSeconds":2000000})");
    RuntimeConfigState state;
    ASSERT_TRUE(coordinator_.Reload(state));
    // The deadline is cut to kNow + 3600 = 1003600 and written back to the file.
    EXPECT_EQ(state.localProtectionPausedUntilUnixSeconds, kNow + 3600);
    EXPECT_EQ(state.protectionPausedUntilUnixSeconds, kNow + 3600);
    EXPECT_NE(Read().find("\"localProtectionPausedUntilUnixSeconds\": 1003600"), std::string::npos);
    // The clamp is not news to the next reload: the coordinator saved it itself.
    EXPECT_FALSE(coordinator_.ReloadIfChanged().changed);

    // Half an hour later a rebuild keeps the old end instead of moving it with the clock.
    clock_.Advance(std::chrono::seconds(1800));
    // At kNow + 1800 the cut end 1003600 is still ahead. It is kept, not recomputed as now + 3600.
    RuntimeConfigUpdate update;
    ASSERT_TRUE(coordinator_.ApplyDisplayPreferences({}, update));
    EXPECT_EQ(update.state.protectionPausedUntilUnixSeconds, kNow + 3600);
    EXPECT_FALSE(update.pauseDeadlineChanged);
    // Another 1800 s puts the clock exactly at 1003600. A deadline equal to now has ended, so the
    // effective deadline reads 0.
    clock_.Advance(std::chrono::seconds(1800));
    ASSERT_TRUE(coordinator_.ApplyDisplayPreferences({}, update));
    EXPECT_EQ(update.state.protectionPausedUntilUnixSeconds, 0);
    EXPECT_TRUE(update.pauseDeadlineChanged);
}

}  // namespace
}  // namespace qvsky::service
