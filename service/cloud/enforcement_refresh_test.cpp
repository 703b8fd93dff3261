// The driver side of a policy update, end to end through PolicyUpdateApplier::Apply over a real cache
// file and the recording driver: the call sequence of every outcome, and the flags it leaves.
#include "service/cloud/policy_update_applier.h"

#include <gtest/gtest.h>

#include "service/cloud/testing/policy_cache_fixture.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

using Calls = std::vector<std::string>;
constexpr auto kContinue = WorkLoopIterationOutcome::Continue;
constexpr auto kExit = WorkLoopIterationOutcome::Exit;
using agent_contract::testing::RecordingEnforcementClient;
using testing::PolicyDataBuilder;
using testing::PolicySet;

// Wires the real applier chain: one synchronizer shared by the coordinator and the applier, both
// refreshers, a rebuild tracker and a work loop, all logging into `log` through `sink`. The driver
// is the recording client, reached only through the callbacks in `enforcement`.
class ApplyTest : public testing::PolicyCacheFixture {
protected:
    void SetUp() override { OpenNew(); }

    // Runs one pass with connectedThisStep cleared as at the start of a status step, then keeps
    // the reply's expected policy set in `model` so the next builder can describe changes from it.
    WorkLoopIterationOutcome Apply(const PolicyDataBuilder& reply, bool hourly = false) {
        BinaryDataOperations batch = reply.Operations();
        flags.connectedThisStep = false;
        const PolicyApplyContext context{.cache = access,
                                         .runMutex = runMutex,
                                         .times = times,
                                         .flags = flags,
                                         .enforcement = enforcement,
                                         .stopRequested = stopRequested};
        const WorkLoopIterationOutcome result = applier.Apply(batch, now, hourly, context).outcome;
        model = reply.Expected();
        return result;
    }

    // A cache and driver that already hold `ip` and `domain` after a first full update.
    void Populate(std::initializer_list<_HASH_ENTRY> ip, std::initializer_list<_HASH_ENTRY> domain) {
        PolicyDataBuilder reply(true);
        for (const auto& e : ip) reply.AddIpEntry(e);
        for (const auto& e : domain) reply.AddDomainEntry(e);
        ASSERT_EQ(Apply(reply), kContinue);
        ASSERT_EQ(cache->IpCount(), ip.size());
        // Dropping the recorded calls lets each test expect only the calls of its own apply.
        driver.calls.clear();
        // The next apply then carries a later time than this one.
        now += 60;
    }

    bool Logged(const std::string& part) const {
        return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }

    // Declared before the components below, so each of them is built with a working sink.
    LogCallback sink = [this](const std::string& line) { log.push_back(line); };
    PolicyCacheSlotAccess access{&backend, cache};
    EnforcementSynchronizer synchronizer{sink};
    PolicyCacheCoordinator coordinator{&synchronizer, sink};
    ResetEnforcementRefresher resetRefresher{sink};
    IncrementalEnforcementRefresher incrementalRefresher{sink, sink};
    PolicyRebuildTracker tracker{sink};
    // The callback deletes the cache file; the refused-reply test checks that the file is gone.
    WorkLoop workLoop{&tracker, [this] { backend.DeleteCacheFile(); }, sink, sink};
    PolicyUpdateApplier applier{&synchronizer, &coordinator, &resetRefresher, &incrementalRefresher, &workLoop};

    RecordingEnforcementClient driver;
    std::mutex runMutex;
    int64_t now = 1700000000;
    PolicyCacheTimes times;
    EnforcementFlags flags;
    // The enabler does nothing; the connector succeeds only while `connectable`, and only then
    // sets `driverConnected` through the assignment inside the &&; the connected check reports
    // `driverConnected`.
    const EnforcementLink enforcement{
        [] {}, [this] { return connectable && (driverConnected = true); }, [this] { return driverConnected; },
        [this] {
            // The no-op deleter keeps the shared_ptr from deleting the fixture's own client; with
            // `withClient` false none is handed out, as while protection is off.
            return withClient ? std::shared_ptr<agent_contract::IEnforcementClient>(&driver, [](auto*) {}) : nullptr;
        }};
    const StopRequested stopRequested = [this] { return stop; };
    // Switches the tests flip to script the driver manager; all start connected, with a client and
    // no stop.
    bool driverConnected = true;
    bool connectable = true;
    bool withClient = true;
    bool stop = false;
    PolicySet model;
};

// Already connected, so the replacement clears first; the GetHashCounts after the clear feeds its
// log, the two array adds load the new cache, and the last GetHashCounts is the verify.
TEST_F(ApplyTest, ReplacementWhileConnectedClearsFirstThenLoadsAndVerifies) {
    Populate({{1, 1}}, {{2, 2}});
    ASSERT_EQ(Apply(PolicyDataBuilder(true).AddIpEntry({3, 3}).AddIpEntry({4, 4}).AddDomainEntry({5, 5})), kContinue);
    EXPECT_EQ(driver.calls,
              (Calls{"ClearHashes", "GetHashCounts", "AddIpHashArray 2", "AddDomainHashArray 1", "GetHashCounts"}));
    EXPECT_TRUE(Logged("After reset - full policy cache"));
    EXPECT_TRUE(flags.enforcementPopulated && flags.enforcementConnected);
    EXPECT_EQ(driver.ipItems.size(), 2u);
}

// The clear leaves the old item behind: a warning is logged, yet the load goes ahead.
TEST_F(ApplyTest, ReplacementWhenAClearLeavesItemsWarnsAndStillLoads) {
    Populate({{1, 1}}, {});
    driver.clearLeavesItems = true;
    ASSERT_EQ(Apply(PolicyDataBuilder(true).AddIpEntry({3, 3})), kContinue);
    EXPECT_TRUE(Logged("still holds 1 IP and 0 domain"));
    EXPECT_EQ(driver.calls, (Calls{"ClearHashes", "GetHashCounts", "AddIpHashArray 1", "GetHashCounts"}));
}

// Not connected, so no clear: the connector connects, the load adds the cache and the verify reads
// the counts.
TEST_F(ApplyTest, ReplacementBeforeTheDriverIsConnectedConnectsAndLoads) {
    driverConnected = false;
    ASSERT_EQ(Apply(PolicyDataBuilder(true).AddIpEntry({3, 3}).AddDomainEntry({5, 5})), kContinue);
    EXPECT_EQ(driver.calls, (Calls{"AddIpHashArray 1", "AddDomainHashArray 1", "GetHashCounts"}));
    EXPECT_TRUE(driverConnected && flags.enforcementConnected && flags.enforcementPopulated);
}

// A single pair cannot be removed from the driver, so it is cleared and reloaded from the cache,
// leaving only {2,2}.
TEST_F(ApplyTest, IncrementalWithRemovalsClearsAndReloads) {
    Populate({{1, 1}, {2, 2}}, {{7, 7}});
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).RemoveIpEntry({1, 1})), kContinue);
    EXPECT_EQ(driver.calls, (Calls{"ClearHashes", "AddIpHashArray 1", "AddDomainHashArray 1", "GetHashCounts"}));
    EXPECT_TRUE(Logged("policy removal rebuild"));
    EXPECT_EQ(driver.ipItems, (std::vector<_HASH_ENTRY>{{2, 2}}));
}

// With no connection to be had the driver is not touched and counts as not holding the cache,
// while the cache still takes the removal.
TEST_F(ApplyTest, RemovalsWithoutAConnectionMarkTheDriverUnpopulated) {
    Populate({{1, 1}, {2, 2}}, {});
    driverConnected = false;
    connectable = false;
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).RemoveIpEntry({1, 1})), kContinue);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_FALSE(flags.enforcementPopulated);
    EXPECT_EQ(cache->IpCount(), 1u);  // the cache is updated all the same
}

// Populated, so the empty-driver check is skipped: the first GetHashCounts is the match against
// the cache, the second the counts before the limit check, then only the new pairs ({1,1} was
// already held), then the counts after.
TEST_F(ApplyTest, AdditionsOnlySendsJustTheNewPairs) {
    Populate({{1, 1}}, {{7, 7}});
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).AddIpEntry({1, 1}).AddIpEntry({2, 2}).AddDomainEntry({8, 8})),
              kContinue);
    EXPECT_EQ(driver.calls,
              (Calls{"GetHashCounts", "GetHashCounts", "AddIpHashes 1", "AddDomainHashes 1", "GetHashCounts"}));
    EXPECT_TRUE(Logged("Incremental update"));
    EXPECT_EQ(driver.ipItems.size(), 2u);
}

// The driver lost its items and the flags say so: one count read finds it empty, the whole cache
// ({1,1} and {2,2}) is reloaded, and {2,2} is not sent again on top.
TEST_F(ApplyTest, AnEmptyDriverIsReloadedAndTheAdditionsAreNotSentTwice) {
    Populate({{1, 1}}, {{7, 7}});
    driver.ClearHashes();  // e.g. the driver restarted
    driver.calls.clear();
    flags.enforcementPopulated = false;
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).AddIpEntry({2, 2})), kContinue);
    EXPECT_EQ(driver.calls,
              (Calls{"GetHashCounts", "ClearHashes", "AddIpHashArray 2", "AddDomainHashArray 1", "GetHashCounts"}));
    EXPECT_EQ(driver.ipItems.size(), 2u);  // each pair once
    EXPECT_TRUE(flags.enforcementPopulated);
}

// 1 + 5,449,989 = 5,449,990 IP items held; 20 more would make 5,450,010, above the 5,450,000
// limit, so all 21 cached pairs are reloaded instead.
TEST_F(ApplyTest, AdditionsThatWouldPassThePerSetLimitReloadInstead) {
    Populate({{1, 1}}, {});
    driver.extraIpItems = 5449990 - 1;  // 5,449,990 items in the driver
    PolicyDataBuilder reply(false, model);
    for (uint64_t i = 0; i < 20; ++i) reply.AddIpEntry({100 + i, 0});
    ASSERT_EQ(Apply(reply), kContinue);
    EXPECT_EQ(driver.calls,
              (Calls{"GetHashCounts", "GetHashCounts", "ClearHashes", "AddIpHashArray 21", "GetHashCounts"}));
    EXPECT_TRUE(Logged("Per-set limit reached - full reload from cache"));
}

// The hourly reload already carries {2,2}, so no separate additions follow, and the rebuild time
// is recorded.
TEST_F(ApplyTest, TheHourlyRebuildReloadsAndCarriesTheAdditions) {
    Populate({{1, 1}}, {{7, 7}});
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).AddIpEntry({2, 2}), true), kContinue);
    EXPECT_EQ(driver.calls, (Calls{"ClearHashes", "AddIpHashArray 2", "AddDomainHashArray 1", "GetHashCounts"}));
    EXPECT_EQ(times.lastRebuild, now);
}

// A stop before any work: Exit, with cache, driver and times untouched.
TEST_F(ApplyTest, AStopOnEntryAppliesNothing) {
    Populate({{1, 1}}, {});
    stop = true;
    const int64_t before = times.lastTime;
    EXPECT_EQ(Apply(PolicyDataBuilder(false, model).AddIpEntry({2, 2})), kExit);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(cache->IpCount(), 1u);
    EXPECT_EQ(times.lastTime, before);
}

// After the clear and its count read, the stop check before the load answers Exit, so nothing is
// loaded and the update time does not advance.
TEST_F(ApplyTest, AStopDuringTheDriverWorkSkipsTheFlush) {
    Populate({{1, 1}, {2, 2}}, {});
    // The stop arrives with the clear that precedes a replacement's load.
    driver.beforeCall = [this](const std::string& op) { stop = stop || op == "ClearHashes"; };
    const int64_t before = times.lastTime;
    EXPECT_EQ(Apply(PolicyDataBuilder(true).AddIpEntry({3, 3})), kExit);
    EXPECT_EQ(driver.calls, (Calls{"ClearHashes", "GetHashCounts"}));
    EXPECT_EQ(times.lastTime, before);
}

// A reply failing its digest never reaches the driver; the cache is closed, its file removed and
// the update time set back to 0.
TEST_F(ApplyTest, ARefusedReplyLeavesTheDriverAloneAndDropsTheCache) {
    Populate({{1, 1}}, {});
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).AddIpEntry({2, 2}).WrongDigest()), kContinue);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(times.lastTime, 0);
    EXPECT_EQ(cache, nullptr);
    EXPECT_FALSE(backend.CacheFileExists());
}

// Without a client the driver operations do nothing, yet the cache and its time advance and the
// flags left by Populate stand.
TEST_F(ApplyTest, WithoutAClientTheCacheIsStillUpdated) {
    Populate({{1, 1}}, {});
    withClient = false;
    ASSERT_EQ(Apply(PolicyDataBuilder(false, model).AddIpEntry({2, 2})), kContinue);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(cache->IpCount(), 2u);
    EXPECT_EQ(times.lastTime, now);
    EXPECT_TRUE(flags.enforcementPopulated);
}

// A load of the whole cache that the driver refuses in part (its domain add here) leaves the
// connection counting as not holding the cache, whichever step made the load, so that the status
// reads "Degraded" and the next pass loads the driver again.
struct RefusedLoadCase {
    const char* name;
    PolicyDataBuilder (*reply)(const PolicySet& before);
    bool hourly = false;
    bool driverEmptied = false;  // the driver lost its items since the last update
};

class RefusedLoadTest : public ApplyTest, public ::testing::WithParamInterface<RefusedLoadCase> {};

// failAddDomain makes the domain array add fail, so each case's whole-cache load fails part-way
// and must clear both flags.
TEST_P(RefusedLoadTest, LeavesTheDriverNotHoldingTheCache) {
    const RefusedLoadCase& c = GetParam();
    Populate({{1, 1}, {2, 2}}, {{7, 7}});
    ASSERT_TRUE(flags.enforcementConnected && flags.enforcementPopulated);
    // Emptying both the driver and the flag sends an additions-only apply down the empty-driver
    // reload.
    if (c.driverEmptied) {
        driver.ClearHashes();
        flags.enforcementPopulated = false;
    }
    driver.failAddDomain = true;
    ASSERT_EQ(Apply(c.reply(model), c.hourly), kContinue);
    // Proves the load reached the domain add, so the failure came from there.
    EXPECT_NE(std::find(driver.calls.begin(), driver.calls.end(), "AddDomainHashArray 1"), driver.calls.end());
    EXPECT_FALSE(flags.enforcementConnected);
    EXPECT_FALSE(flags.enforcementPopulated);
}

// Additions only: it leads to a whole load only with the hourly flag or an emptied driver.
PolicyDataBuilder AddsAnAddress(const PolicySet& before) { return PolicyDataBuilder(false, before).AddIpEntry({4, 4}); }

// One case for each step that loads the whole cache: the replacement's load, the removal rebuild,
// the hourly reload and the empty-driver reload.
const RefusedLoadCase kRefusedLoads[] = {
    {"Replacement",
     [](const PolicySet&) {
         return PolicyDataBuilder(true).AddIpEntry({3, 3}).AddDomainEntry({5, 5});
     }},
    {"RemovalRebuild",
     [](const PolicySet& before) {
         return PolicyDataBuilder(false, before).RemoveIpEntry({1, 1});
     }},
    {"HourlyRebuild", AddsAnAddress, true},
    {"EmptiedDriverReload", AddsAnAddress, false, true},
};

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Loads, RefusedLoadTest, ::testing::ValuesIn(kRefusedLoads),
                         [](const auto& test) { return std::string(test.param.name); });

// Counts as the test scripts them; every other driver operation does nothing.
class ScriptedCounts : public IEnforcementDriverOperations {
public:
    explicit ScriptedCounts(std::function<EnforcementCountsSnapshot()> counts) : counts_(std::move(counts)) {}
    void Clear() override {}
    EnforcementCountsSnapshot Counts() override { return counts_(); }
    bool Load(const std::string&) override { return true; }
    void Verify(const std::string&) override {}
    bool Reload(const std::string&) override { return true; }
    void SendAdditions(const std::string&) override {}

private:
    std::function<EnforcementCountsSnapshot()> counts_;
};

TEST(IncrementalRefreshTest, WarnsWhenTheDriverHoldsMoreThanHalfAgainTheCache) {
    for (uint32_t driverTotal : {1500u, 1501u}) {
        SCOPED_TRACE(driverTotal);
        std::vector<std::string> log;
        IncrementalEnforcementRefresher refresher([&](const std::string& l) { log.push_back(l); });
        BinaryDataOperations batch;
        batch.ipAdd = {{1, 1}};
        // Populated, so the empty-driver check is skipped and differing counts lead only to
        // sending the additions.
        EnforcementFlags flags{.enforcementPopulated = true};
        int reads = 0;
        // The first two reads (the match check and the counts before the limit check) see 500; the
        // third, after the send, sees the scripted total.
        ScriptedCounts driver([&]() -> EnforcementCountsSnapshot {
            return ++reads < 3 ? EnforcementCountsSnapshot{true, 500, 0}
                               : EnforcementCountsSnapshot{true, driverTotal, 0};
        });
        // An empty function, which Stopping treats as no stop.
        const StopRequested never;
        EXPECT_EQ(refresher.Refresh({.snapshot = {true, 1000, 0},
                                     .batch = batch,
                                     .flags = flags,
                                     .perSetLimit = EnforcementPerSetLimit,
                                     .verbose = false,
                                     .driver = driver,
                                     .stopRequested = never}),
                  kContinue);
        const bool warned =
            std::any_of(log.begin(), log.end(), [](auto& l) { return l.find("Warning") != std::string::npos; });
        // With 1000 in the cache the bound is 1500: a total equal to it stays quiet, one above it
        // warns.
        EXPECT_EQ(warned, driverTotal == 1501u);
    }
}

// An open cache with no entries.
class OpenEmptyCache : public PolicyCacheAccess {
public:
    EnforcementPolicyCacheSnapshot snapshot() const override { return {true, 0, 0}; }
};

// An open but empty cache succeeds with no driver call, while a null client fails even so.
TEST(PopulateTest, AnEmptyCacheSendsNothing) {
    std::vector<std::string> log;
    EnforcementSynchronizer synchronizer([&](const std::string& l) { log.push_back(l); });
    RecordingEnforcementClient driver;
    const OpenEmptyCache empty;
    EXPECT_TRUE(synchronizer.PopulateEnforcementFromPolicyCache(&driver, empty, "ctx"));
    EXPECT_EQ(log, std::vector<std::string>{"PopulateEnforcementFromPolicyCache: No entries to populate - ctx"});
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_FALSE(synchronizer.PopulateEnforcementFromPolicyCache(nullptr, empty, "ctx"));
}

}  // namespace
}  // namespace qvsky::service
