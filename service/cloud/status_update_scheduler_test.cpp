// The status poll and the update schedule in virtual time: how often the cloud is asked, where the
// first update check falls, and what each check answer leads to.
#include "service/cloud/status_update_scheduler.h"

#include "service/cloud/status_sync.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"

namespace qvsky::service {
namespace {

constexpr int64_t kStart = 1700000000;
// A relative path, compared through generic_string so the recorded download reads the same on
// every platform.
constexpr char kInstaller[] = "modules/QVSkyAPI_Setup.exe";

// Counts every call the scheduler makes and answers as the case says.
struct SchedulerRig {
    int64_t now = kStart;
    bool syncRequested = false;
    bool stop = false;
    std::string credential = "credential";
    // An empty answer means up to date. A case sets nullopt to make the check fail.
    std::optional<std::string> checkAnswer = std::string();
    bool hasCheck = true;
    bool hasDownload = true;
    bool downloadSucceeds = true;
    // Makes stop turn true inside the check, so it is seen between the check and the download.
    bool stopAfterCheck = false;
    int reloads = 0;
    int queries = 0;
    int checks = 0;
    std::vector<std::string> downloads;

    // The source lambdas capture this, so the rig must outlive the scheduler it returns. The sync
    // taker reads and clears syncRequested through std::exchange.
    StatusUpdateScheduler Make(const std::string& identity = "computer",
                               std::optional<int64_t> firstCheckDelay = std::nullopt) {
        StatusPollSources sources;
        sources.configReload = [this] {
            ++reloads;
            return RuntimeConfigUpdate{};
        };
        sources.credential = [this] { return credential; };
        sources.query = [this](const std::string&, const std::string&) {
            ++queries;
            CloudStatusResult result;
            result.outcome = 1;
            result.accepted = true;
            return result;
        };
        if (hasCheck) {
            sources.updateCheck = [this](const std::string&) {
                ++checks;
                if (stopAfterCheck) stop = true;
                return checkAnswer;
            };
        }
        if (hasDownload) {
            sources.updateDownload = [this](const std::string& offered, const std::filesystem::path& target) {
                downloads.push_back(offered + " -> " + target.generic_string());
                return downloadSucceeds;
            };
        }
        return StatusUpdateScheduler(
            std::move(sources), identity, "4.0.6.0", kInstaller, [this] { return now; },
            [this] { return std::exchange(syncRequested, false); }, firstCheckDelay);
    }
    // Reads stop at each call, so a change made mid-poll is seen.
    StopRequested Stop() {
        return [this] { return stop; };
    }
};

struct PollCase {
    const char* name;
    int64_t secondPassAfter;
    bool syncRequestBetween;
    int expectedPolls;
};

class StatusPollTest : public ::testing::TestWithParam<PollCase> {};

// The first poll always runs because lastStatusAt_ starts at 0, far more than 60 s before kStart.
TEST_P(StatusPollTest, PollsAtMostOnceAMinuteUnlessASyncIsRequested) {
    const PollCase& c = GetParam();
    SchedulerRig rig;
    StatusUpdateScheduler scheduler = rig.Make();
    EXPECT_TRUE(scheduler.RunStatus(rig.Stop()).statusRan);
    rig.now += c.secondPassAfter;
    rig.syncRequested = c.syncRequestBetween;
    const StatusStepResult second = scheduler.RunStatus(rig.Stop());
    EXPECT_EQ(second.statusRan, c.expectedPolls == 2);
    EXPECT_EQ(rig.reloads, c.expectedPolls);
    EXPECT_EQ(rig.queries, c.expectedPolls);
    // Each poll takes the request, whether or not it was what made the poll due.
    EXPECT_FALSE(rig.syncRequested);
}

// For ClockSetBackAnHour, now minus the last poll is -3600, below 60, so there is no poll. With a
// request, the poll runs anyway.
const PollCase kPollCases[] = {
    {"ThirtySecondsLater", 30, false, 1},    {"ThirtySecondsLaterWithSyncRequest", 30, true, 2},
    {"FiftyNineSecondsLater", 59, false, 1}, {"SixtySecondsLater", 60, false, 2},
    {"ClockSetBackAnHour", -3600, false, 1}, {"ClockSetBackAnHourWithSyncRequest", -3600, true, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusPollTest, ::testing::ValuesIn(kPollCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(StatusPollTest, ClockSetBackWaitsUntilItPassesTheLastPoll) {
    SchedulerRig rig;
    StatusUpdateScheduler scheduler = rig.Make();
    scheduler.RunStatus(rig.Stop());
    rig.now -= 3600;
    // Relative to the last poll, now goes to -3540, -540 and +59, all below 60.
    for (const int64_t step : {60, 3000, 599}) {
        rig.now += step;
        SCOPED_TRACE(rig.now - kStart);
        EXPECT_FALSE(scheduler.RunStatus(rig.Stop()).statusRan);
    }
    rig.now += 1;  // the last poll + 60
    EXPECT_TRUE(scheduler.RunStatus(rig.Stop()).statusRan);
}

// The empty credential still leaves statusAccepted at its default true.
TEST(StatusPollTest, NoCredentialReloadsButMakesNoQuery) {
    SchedulerRig rig;
    rig.credential.clear();
    StatusUpdateScheduler scheduler = rig.Make();
    const StatusStepResult result = scheduler.RunStatus(rig.Stop());
    EXPECT_TRUE(result.statusRan);
    EXPECT_FALSE(result.statusQueried);
    EXPECT_TRUE(result.statusAccepted);
    EXPECT_EQ(rig.reloads, 1);
    EXPECT_EQ(rig.queries, 0);
}

// The delay of 0 places the first check at kStart, but the stop keeps it from running, so the time
// stays unchanged.
TEST(StatusPollTest, StopMakesNoQueryAndNoUpdateWork) {
    SchedulerRig rig;
    rig.stop = true;
    StatusUpdateScheduler scheduler = rig.Make("computer", 0);
    const StatusStepResult result = scheduler.RunStatus(rig.Stop());
    EXPECT_TRUE(result.statusRan);
    EXPECT_FALSE(result.statusQueried);
    EXPECT_EQ(rig.reloads, 1);
    EXPECT_EQ(rig.queries, 0);
    EXPECT_EQ(rig.checks, 0);
    EXPECT_EQ(scheduler.NextUpdateCheckAt(), kStart);
}

struct FirstCheckCase {
    const char* name;
    const char* identity;
    std::optional<int64_t> delay;
    int64_t expectedOffset;
};

class FirstUpdateCheckTest : public ::testing::TestWithParam<FirstCheckCase> {};

// The offsets are 1, 300 and 5, so no case checks on the first poll.
TEST_P(FirstUpdateCheckTest, FallsAfterTheFirstPollByTheIdentitysHash) {
    const FirstCheckCase& c = GetParam();
    SchedulerRig rig;
    StatusUpdateScheduler scheduler = rig.Make(c.identity, c.delay);
    EXPECT_EQ(scheduler.NextUpdateCheckAt(), 0);
    scheduler.RunStatus(rig.Stop());
    EXPECT_EQ(scheduler.NextUpdateCheckAt(), kStart + c.expectedOffset);
    EXPECT_EQ(rig.checks, 0);
    // The check runs at the first due poll at or after its time.
    rig.now = kStart + std::max<int64_t>(c.expectedOffset, 60);
    scheduler.RunStatus(rig.Stop());
    EXPECT_EQ(rig.checks, 1);
}

// The names were chosen for their hash remainders of 0 and 299, giving the two ends of the 1 to
// 300 range.
const FirstCheckCase kFirstCheckCases[] = {
    {"HashZeroModulo300", "computer-133", std::nullopt, 1},
    {"Hash299Modulo300", "computer-631", std::nullopt, 300},
    {"SettingOfFiveSeconds", "computer-133", 5, 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, FirstUpdateCheckTest, ::testing::ValuesIn(kFirstCheckCases),
                         [](const auto& test) { return std::string(test.param.name); });

enum class Download { Succeeds, Fails, Missing };

struct CheckCase {
    const char* name;
    bool hasCheck;
    std::optional<std::string> answer;
    Download download;
    bool stopBeforeDownload;
    bool failed;
    bool staged;
    int downloads;
    int64_t nextCheckAfter;
};

class UpdateCheckTest : public ::testing::TestWithParam<CheckCase> {};

// The delay of 0 makes the one poll at kStart also run the check.
TEST_P(UpdateCheckTest, AnswerDecidesDownloadAndNextCheck) {
    const CheckCase& c = GetParam();
    SchedulerRig rig;
    rig.hasCheck = c.hasCheck;
    rig.checkAnswer = c.answer;
    rig.hasDownload = c.download != Download::Missing;
    rig.downloadSucceeds = c.download == Download::Succeeds;
    rig.stopAfterCheck = c.stopBeforeDownload;
    StatusUpdateScheduler scheduler = rig.Make("computer", 0);
    const StatusStepResult result = scheduler.RunStatus(rig.Stop());
    EXPECT_EQ(result.updateCheckFailed, c.failed);
    EXPECT_EQ(result.updateStaged, c.staged);
    EXPECT_EQ(result.stagedInstallerPath, c.staged ? std::filesystem::path(kInstaller) : std::filesystem::path());
    EXPECT_EQ(static_cast<int>(rig.downloads.size()), c.downloads);
    if (c.downloads == 1) {
        EXPECT_EQ(rig.downloads[0], "4.0.7.0 -> " + std::string(kInstaller));
    }
    EXPECT_EQ(scheduler.NextUpdateCheckAt(), kStart + c.nextCheckAfter);
}

// The last column is the next check's time relative to kStart. NoUpdateManager keeps kStart
// because the placed check never ran; a stop before the download keeps 21600.
const CheckCase kCheckCases[] = {
    {"NoUpdateManager", false, std::nullopt, Download::Missing, false, false, false, 0, 0},
    {"CheckFailed", true, std::nullopt, Download::Succeeds, false, true, false, 0, 300},
    {"UpToDate", true, std::string(), Download::Succeeds, false, false, false, 0, 21600},
    {"NewerVersionDownloaded", true, std::string("4.0.7.0"), Download::Succeeds, false, false, true, 1, 21600},
    {"NewerVersionDownloadFailed", true, std::string("4.0.7.0"), Download::Fails, false, true, false, 1, 300},
    {"NewerVersionNoDownloader", true, std::string("4.0.7.0"), Download::Missing, false, true, false, 0, 300},
    {"NewerVersionStopBeforeDownload", true, std::string("4.0.7.0"), Download::Succeeds, true, false, false, 0, 21600},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& test) { return std::string(test.param.name); });

// At kStart + 21540 a poll runs, but the check waits for kStart + 21600. The poll 60 s later makes
// the second check.
TEST(UpdateCheckTest, NextCheckComesOnlyAfterItsTime) {
    SchedulerRig rig;
    rig.checkAnswer = std::string();
    StatusUpdateScheduler scheduler = rig.Make("computer", 0);
    scheduler.RunStatus(rig.Stop());
    rig.now += 21540;
    scheduler.RunStatus(rig.Stop());
    EXPECT_EQ(rig.checks, 1);
    rig.now += 60;
    scheduler.RunStatus(rig.Stop());
    EXPECT_EQ(rig.checks, 2);
}

// Deferring at kStart + 10 gives kStart + 10 + 300.
TEST(UpdateCheckTest, DeferMovesTheNextCheckFiveMinutesFromNow) {
    SchedulerRig rig;
    StatusUpdateScheduler scheduler = rig.Make("computer", 0);
    scheduler.RunStatus(rig.Stop());
    rig.now += 10;
    EXPECT_EQ(scheduler.DeferUpdateCheck(), kStart + 310);
    EXPECT_EQ(scheduler.NextUpdateCheckAt(), kStart + 310);
}

// Every source is empty and no clock is given, so the poll still runs on the system clock. The
// deferred time must be at least 300 s past the time read before.
TEST(StatusUpdateSchedulerTest, WithoutAClockReadsTheSystemClock) {
    StatusUpdateScheduler scheduler({}, "computer", "4.0.6.0", {}, {}, {}, 0);
    const int64_t before = platform::SystemClock().UnixSeconds();
    EXPECT_TRUE(scheduler.RunStatus({}).statusRan);
    EXPECT_GE(scheduler.DeferUpdateCheck(), before + 300);
}

struct DelaySettingCase {
    const char* name;
    const char* text;
    std::optional<int64_t> expected;
};

class FirstUpdateCheckDelaySettingTest : public ::testing::TestWithParam<DelaySettingCase> {};

// Per the rows, only plain decimal digits from 0 to 300 are accepted, with no sign, spaces,
// fraction or leading zeros.
TEST_P(FirstUpdateCheckDelaySettingTest, AcceptsOnlyZeroTo300Seconds) {
    EXPECT_EQ(ParseFirstUpdateCheckDelay(GetParam().text), GetParam().expected);
}

const DelaySettingCase kDelaySettingCases[] = {
    {"Zero", "0", 0},
    {"Five", "5", 5},
    {"Limit", "300", 300},
    {"BeyondLimit", "301", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Negative", "-1", std::nullopt},
    {"Spaces", " 5", std::nullopt},
    {"Fraction", "1.5", std::nullopt},
    {"LeadingZeros", "0005", std::nullopt},
    {"Word", "soon", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, FirstUpdateCheckDelaySettingTest, ::testing::ValuesIn(kDelaySettingCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qvsky::service
