// The flush step and the rebuild bookkeeping: what is written to the cache header and flushed, in
// which order, for each outcome of a batch.
#include "service/cloud/work_loop.h"

#include <gtest/gtest.h>

namespace qvsky::service {
namespace {

using Steps = std::vector<std::string>;

// A cache that records the flush step's writes.
class RecordingCache : public PolicyCacheAccess {
public:
    explicit RecordingCache(Steps& steps) : steps_(steps) {}

    // The open flag follows the field, so a test can close the cache. Counts of 3 and 4 are what
    // the success log line must show.
    EnforcementPolicyCacheSnapshot snapshot() const override { return {open, 3, 4}; }
    unsigned ipCount() const override { return 3; }
    unsigned domainCount() const override { return 4; }
    // Both values are recorded, so each test checks the exact pair that every header write
    // stamped.
    void setTimes(int64_t t, int64_t r) override {
        steps_.push_back("setTimes " + std::to_string(t) + " " + std::to_string(r));
    }
    // Records the step, then returns the digest result. When it is false, the tests expect no
    // "flush" step after it.
    bool storeDigest() override { return steps_.push_back("storeDigest"), digestWorks; }
    bool flush() override { return steps_.push_back("flush"), true; }
    void closeAndRelease() override { steps_.push_back("closeAndRelease"); }

    bool open = true;
    bool digestWorks = true;

private:
    Steps& steps_;
};

class FlushTest : public ::testing::Test {
protected:
    // Builds a batch and its apply outcome from the flags. applied is !failed, reset sets
    // fullReplacement and resetApplied, and changed=false leaves ipAdd empty. The returned times
    // are stored back, so a second call starts from the first call's result.
    void Flush(bool failed, bool digestMismatch, bool reset, bool hourly, bool changed = true) {
        BinaryDataOperations batch;
        batch.reset = reset;
        if (changed) batch.ipAdd = {{1, 1}};
        CacheApplyResult apply{.applied = !failed,
                               .fullReplacement = reset,
                               .resetApplied = reset,
                               .failed = failed,
                               .digestMismatch = digestMismatch,
                               .cacheModified = changed};
        const PolicyCacheFlushResult result = workLoop.FlushPolicyCache(
            {.cache = cache, .batch = batch, .apply = apply, .hourlyRebuildDue = hourly, .now = now, .times = times});
        times = result.times;
    }

    bool Logged(const std::string& part) const {
        return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }

    std::vector<std::string> log;
    Steps steps;
    RecordingCache cache{steps};
    // The tracker and the work loop log into one vector. The verbose callback prefixes "verbose ",
    // so Logged can tell which callback wrote a line.
    PolicyRebuildTracker tracker{[this](const std::string& l) { log.push_back(l); }};
    // The delete callback records into the same steps list, so its order after closeAndRelease can
    // be checked.
    WorkLoop workLoop{&tracker, [this] { steps.push_back("deleteFile"); },
                      [this](const std::string& l) { log.push_back(l); },
                      [this](const std::string& l) { log.push_back("verbose " + l); }};
    int64_t now = 20000;
    // The tests start from lastTime 10000 and lastRebuild 0, with now at 20000.
    PolicyCacheTimes times{10000, 0};
};

// Both times are 0 before a reset, so the reset stamps both as now, 20000. It is followed by two
// write, digest and flush rounds.
TEST_F(FlushTest, TheFirstResetStampsBothTimesAndFlushesTwice) {
    times.lastTime = 0;
    Flush(false, false, true, false);
    EXPECT_EQ(times.lastTime, 20000);
    EXPECT_EQ(times.lastRebuild, 20000);
    EXPECT_EQ(steps,
              (Steps{"setTimes 20000 20000", "storeDigest", "flush", "setTimes 20000 20000", "storeDigest", "flush"}));
    EXPECT_TRUE(Logged("WorkLoop: Flushing policy cache to disk after reset"));
    EXPECT_TRUE(
        Logged("WorkLoop: Successfully flushed policy cache - 3 IP hashes, 4 domain hashes, "
               "lastTime=20000, lastRebuild=20000"));
}

TEST_F(FlushTest, ALaterResetKeepsTheInMemoryRebuildTimeInTheSecondWrite) {
    times.lastRebuild = 15000;
    Flush(false, false, true, false);
    EXPECT_EQ(times.lastRebuild, 15000);
    // The first write stamps the reset time; the second puts the in-memory value back.
    EXPECT_EQ(steps,
              (Steps{"setTimes 20000 20000", "storeDigest", "flush", "setTimes 20000 15000", "storeDigest", "flush"}));
}

// An hourly rebuild moves lastRebuild from 15000 to now, and both rounds write 20000 for both
// times.
TEST_F(FlushTest, AnHourlyRebuildAdvancesTheRebuildTime) {
    times.lastRebuild = 15000;
    Flush(false, false, false, true);
    EXPECT_EQ(times.lastRebuild, 20000);
    EXPECT_TRUE(Logged("after hourly rebuild"));
    EXPECT_EQ(steps,
              (Steps{"setTimes 20000 20000", "storeDigest", "flush", "setTimes 20000 20000", "storeDigest", "flush"}));
}

// An incremental change gets one round that keeps lastRebuild at 15000 and logs through the
// verbose callback. An unchanged batch writes nothing, yet lastTime still advances to now.
TEST_F(FlushTest, AnIncrementalBatchFlushesOnceAndAnUnchangedOneNotAtAll) {
    times.lastRebuild = 15000;
    Flush(false, false, false, false);
    EXPECT_EQ(steps, (Steps{"setTimes 20000 15000", "storeDigest", "flush"}));
    EXPECT_TRUE(Logged("verbose WorkLoop"));
    steps.clear();
    Flush(false, false, false, false, false);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(times.lastTime, 20000);
}

// With a failing digest store, each round loses its flush, and the test checks nothing else.
TEST_F(FlushTest, AFailedDigestStoreIsOnlyLogged) {
    cache.digestWorks = false;
    Flush(false, false, true, false);
    EXPECT_EQ(steps, (Steps{"setTimes 20000 20000", "storeDigest", "setTimes 20000 20000", "storeDigest"}));
}

// A failed batch sets lastTime to 0 even with reset and hourly set. It keeps lastRebuild and
// touches no file.
TEST_F(FlushTest, AFailedBatchClearsLastTimeAndFlushesNothing) {
    times.lastRebuild = 15000;
    Flush(true, false, true, true);
    EXPECT_EQ(times.lastTime, 0);
    EXPECT_EQ(times.lastRebuild, 15000);
    EXPECT_TRUE(steps.empty());
}

// A digest mismatch releases the cache before its file is deleted.
TEST_F(FlushTest, ADigestMismatchDropsTheCacheAndDeletesItsFile) {
    Flush(true, true, false, false);
    EXPECT_EQ(times.lastTime, 0);
    EXPECT_EQ(steps, (Steps{"closeAndRelease", "deleteFile"}));
}

// Each row gives the snapshot, the times, and the expected due flag and since value. With
// lastRebuild 10000, a now of 13599 is not due and 13600 is due. A now before lastRebuild, or a
// rebuild time of 0 with an entry, is also due. since is lastTime, but 0 for the empty, closed and
// no-update rows.
TEST(PolicyRebuildTrackerTest, HourlyRebuildDue) {
    struct Case {
        const char* name;
        EnforcementPolicyCacheSnapshot cache;
        int64_t lastTime, lastRebuild, now;
        bool due;
        int64_t since;
    };
    const EnforcementPolicyCacheSnapshot one{true, 1, 0};
    const EnforcementPolicyCacheSnapshot empty{true, 0, 0};
    const Case cases[] = {
        {"just before the hour", one, 12000, 10000, 13599, false, 12000},
        {"on the hour", one, 12000, 10000, 13600, true, 12000},
        {"clock went back", one, 12000, 10000, 9999, true, 12000},
        {"never rebuilt, one entry", one, 12000, 0, 13000, true, 12000},
        {"never rebuilt, empty", empty, 12000, 0, 13000, false, 0},
        {"closed cache", {false, 5, 5}, 12000, 0, 13000, false, 0},
        {"no update yet", one, 0, 10000, 10001, false, 0},
    };
    for (const Case& c : cases) {
        // The row's name is added to any failure message, so a failing row can be identified.
        SCOPED_TRACE(c.name);
        const HourlyRebuildCheck check =
            PolicyRebuildTracker::IsHourlyRebuildDue(c.cache, c.lastTime, c.lastRebuild, c.now);
        EXPECT_EQ(check.due, c.due);
        EXPECT_EQ(check.since, c.since);
    }
}

}  // namespace
}  // namespace qvsky::service
