// Writing batches into the cache (every branch with its {done, modified}), the digest check against
// the reply, the cache load at start and the reload on a new driver connection.
#include "service/cloud/policy_cache_coordinator.h"

#include <gtest/gtest.h>

#include "platform/sha256/sha256.h"
#include "service/cloud/hash_entry_order.h"
#include "service/cloud/testing/policy_cache_fixture.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

using Table = std::vector<_HASH_ENTRY>;
// Short names for the two outcomes the EnsureCache test compares against.
constexpr auto kContinue = WorkLoopIterationOutcome::Continue;
constexpr auto kExit = WorkLoopIterationOutcome::Exit;
using agent_contract::testing::RecordingEnforcementClient;

// The run state's access with operations taken away or made to fail, as a partial view or a full
// table would have them.
class DegradedAccess : public PolicyCacheSlotAccess {
public:
    using PolicyCacheSlotAccess::PolicyCacheSlotAccess;

    // Each flag below takes one operation away. A closed access returns a default-constructed
    // snapshot. `noIpTable` hides the readable IP table. `readOnly` hides both writable tables.
    // `refuseReplace` fails replaceTables before the base class runs.
    EnforcementPolicyCacheSnapshot snapshot() const override {
        return closed ? EnforcementPolicyCacheSnapshot{} : PolicyCacheSlotAccess::snapshot();
    }
    const _HASH_ENTRY* ipEntries() const override { return noIpTable ? nullptr : PolicyCacheSlotAccess::ipEntries(); }
    _HASH_ENTRY* ipEntriesMutable() override { return readOnly ? nullptr : PolicyCacheSlotAccess::ipEntriesMutable(); }
    _HASH_ENTRY* domainEntriesMutable() override {
        return readOnly ? nullptr : PolicyCacheSlotAccess::domainEntriesMutable();
    }
    bool replaceTables(const _HASH_ENTRY* ip, unsigned n, const _HASH_ENTRY* domain, unsigned m) override {
        return !refuseReplace && PolicyCacheSlotAccess::replaceTables(ip, n, domain, m);
    }
    // `ipRoom` is decremented on every call, and the base append runs only while room remained.
    // With `ipRoom` 1, the first call sees 1 > 0 and appends; the second sees 0 and fails.
    bool appendIp(const _HASH_ENTRY& entry) override { return ipRoom-- > 0 && PolicyCacheSlotAccess::appendIp(entry); }

    bool closed = false;
    bool noIpTable = false;
    bool readOnly = false;
    bool refuseReplace = false;
    // Large enough that no test reaches it unless it sets a smaller value.
    int ipRoom = 1 << 30;
};

// SetUp opens a new cache. The access, the synchronizer and the coordinator all write to the same
// `log`, so Logged finds lines from any of them.
class CoordinatorTest : public testing::PolicyCacheFixture {
protected:
    void SetUp() override { OpenNew(); }

    // Matches any log line that contains `part` as a substring.
    bool Logged(const std::string& part) const {
        return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }

    // A fresh wrapper over the same backend and cache, so its writes show up in IpTable and
    // DomainTable.
    DegradedAccess Degraded() { return DegradedAccess(&backend, cache); }

    PolicyCacheSlotAccess access{&backend, cache};
    EnforcementSynchronizer synchronizer{[this](const std::string& line) { log.push_back(line); }};
    PolicyCacheCoordinator coordinator{&synchronizer, [this](const std::string& line) { log.push_back(line); }};
};

BinaryDataOperations Batch(bool reset, Table ipAdd, Table domainAdd = {}, Table ipRemove = {},
                           Table domainRemove = {}) {
    BinaryDataOperations batch;
    batch.reset = reset;
    batch.ipAdd = std::move(ipAdd);
    batch.domainAdd = std::move(domainAdd);
    batch.ipRemove = std::move(ipRemove);
    batch.domainRemove = std::move(domainRemove);
    return batch;
}

// The old entries {100,1} and {200,1} disappear. The duplicate {3,0} is collapsed, the table ends
// up sorted, and `batch.ipAdd` is rewritten to what was actually stored.
TEST_F(CoordinatorTest, ResetReplacesBothTablesSorted) {
    Fill({{100, 1}}, {{200, 1}});
    auto batch = Batch(true, {{3, 0}, {1, 0}, {3, 0}}, {{2, 0}});
    EXPECT_EQ(synchronizer.ApplyToCache(access, batch), (CacheWriteResult{true, true}));
    EXPECT_EQ(IpTable(), (Table{{1, 0}, {3, 0}}));
    EXPECT_EQ(DomainTable(), (Table{{2, 0}}));
    EXPECT_EQ(batch.ipAdd, (Table{{1, 0}, {3, 0}}));
}

// Every case starts from the same filled tables and must leave them as they were. Only the refused
// replace reports `modified`, which ApplyAndVerify turns into a digest mismatch.
TEST_F(CoordinatorTest, RefusedBatchesLeaveTheCacheAsItWas) {
    Fill({{1, 1}}, {{2, 2}});
    struct Case {
        const char* name;
        BinaryDataOperations batch;
        std::function<void(DegradedAccess&)> degrade;
        CacheWriteResult expected;
    };
    const Case cases[] = {
        {"reset with removals", Batch(true, {{5, 5}}, {}, {{1, 1}}), nullptr, {false, false}},
        {"reset without writable tables",
         Batch(true, {{5, 5}}),
         [](DegradedAccess& a) { a.readOnly = true; },
         {false, false}},
        {"closed cache", Batch(false, {{5, 5}}), [](DegradedAccess& a) { a.closed = true; }, {false, false}},
        {"no table access", Batch(false, {{5, 5}}), [](DegradedAccess& a) { a.noIpTable = true; }, {false, false}},
        {"replace refused", Batch(true, {{5, 5}}), [](DegradedAccess& a) { a.refuseReplace = true; }, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DegradedAccess degraded = Degraded();
        if (c.degrade) c.degrade(degraded);
        // A copy, because `cases` is const and ApplyToCache rewrites the batch.
        BinaryDataOperations batch = c.batch;
        EXPECT_EQ(synchronizer.ApplyToCache(degraded, batch), c.expected);
        EXPECT_EQ(IpTable(), (Table{{1, 1}}));
        EXPECT_EQ(DomainTable(), (Table{{2, 2}}));
    }
}

// Entries order by their first field, then their second, so {0,9} sorts before {1,0}. From
// `fresh`, {5,0} is already present and is dropped from `ipAdd`; only {0,9} and {3,0} remain as
// added.
TEST_F(CoordinatorTest, IncrementalBatchesKeepTablesSortedAndReportWhatChanged) {
    Fill({{1, 0}, {5, 0}}, {{7, 0}});
    // Nothing at all.
    auto empty = Batch(false, {});
    EXPECT_EQ(synchronizer.ApplyToCache(access, empty), (CacheWriteResult{true, false}));
    // Everything already there: nothing appended, the batch's additions emptied.
    auto known = Batch(false, {{5, 0}, {1, 0}}, {{7, 0}});
    EXPECT_EQ(synchronizer.ApplyToCache(access, known), (CacheWriteResult{true, false}));
    EXPECT_TRUE(known.ipAdd.empty());
    EXPECT_TRUE(known.domainAdd.empty());
    // New entries are merged in order; the batch keeps only those actually added.
    auto fresh = Batch(false, {{3, 0}, {5, 0}, {0, 9}}, {{6, 0}});
    EXPECT_EQ(synchronizer.ApplyToCache(access, fresh), (CacheWriteResult{true, true}));
    EXPECT_EQ(IpTable(), (Table{{0, 9}, {1, 0}, {3, 0}, {5, 0}}));
    EXPECT_EQ(DomainTable(), (Table{{6, 0}, {7, 0}}));
    EXPECT_EQ(fresh.ipAdd, (Table{{0, 9}, {3, 0}}));
    EXPECT_EQ(fresh.domainAdd, (Table{{6, 0}}));
}

// Both copies of {9,0} go. The missing {3,0} only logs a warning, and the unsorted table comes
// back sorted. `ipRemove` ends up sorted and still holds {3,0}.
TEST_F(CoordinatorTest, RemovalsTakeEveryCopyAndAMissingEntryIsOnlyAWarning) {
    // A table written out of order with a duplicate, as a foreign writer might leave it.
    Fill({{9, 0}, {4, 0}, {9, 0}, {2, 0}}, {{8, 0}});
    auto batch = Batch(false, {{6, 0}}, {}, {{9, 0}, {3, 0}}, {{8, 0}});
    EXPECT_EQ(synchronizer.ApplyToCache(access, batch), (CacheWriteResult{true, true}));
    EXPECT_EQ(IpTable(), (Table{{2, 0}, {4, 0}, {6, 0}}));
    EXPECT_EQ(DomainTable(), Table{});
    EXPECT_TRUE(Logged("not in the cache - 3/0"));
    EXPECT_EQ(batch.ipRemove, (Table{{3, 0}, {9, 0}}));
}

// The duplicate {4,0} collapses and {2,0} already exists, so `ipAdd` empties. The result is still
// `modified`, because the sort and the count rewrite changed the table.
TEST_F(CoordinatorTest, AnUnsortedTableIsSortedBeforeAdditionsAndItsCountRewritten) {
    Fill({{4, 0}, {2, 0}, {4, 0}}, {});
    auto batch = Batch(false, {{2, 0}});
    EXPECT_EQ(synchronizer.ApplyToCache(access, batch), (CacheWriteResult{true, true}));
    EXPECT_EQ(IpTable(), (Table{{2, 0}, {4, 0}}));
    EXPECT_TRUE(batch.ipAdd.empty());
}

// With room for one append, {1,0} is stored and {2,0} fails, giving {false, true}.
TEST_F(CoordinatorTest, AFullTableStopsTheAppendAtTheFirstEntryThatDoesNotFit) {
    DegradedAccess full = Degraded();
    full.ipRoom = 1;
    auto batch = Batch(false, {{1, 0}, {2, 0}});
    EXPECT_EQ(synchronizer.ApplyToCache(full, batch), (CacheWriteResult{false, true}));
    EXPECT_EQ(IpTable(), (Table{{1, 0}}));
}

// With lastTime 0 the batch becomes a reset, so {1,1} is replaced by {5,5}, and the builder's
// digest covers {5,5} alone. In the second step the builder is given the current set, so its
// digest covers {5,5} and {6,6}. A nonzero lastTime with `reset` false keeps that batch
// incremental.
TEST_F(CoordinatorTest, TheFirstBatchReplacesEverythingAndTheDigestIsChecked) {
    Fill({{1, 1}}, {});
    auto reply = testing::PolicyDataBuilder(false).AddIpEntry({5, 5}).Operations();  // the digest of {5,5} alone
    const CacheApplyResult first = coordinator.ApplyAndVerify(access, reply, 0);
    EXPECT_TRUE(reply.reset);
    EXPECT_TRUE(first.applied && first.fullReplacement && first.resetApplied && first.cacheModified);
    EXPECT_FALSE(first.failed || first.digestMismatch);
    EXPECT_EQ(IpTable(), (Table{{5, 5}}));

    testing::PolicySet now;
    now.ip = {{5, 5}};
    auto next = testing::PolicyDataBuilder(false, now).AddIpEntry({6, 6}).Operations();
    const CacheApplyResult second = coordinator.ApplyAndVerify(access, next, 1700000000);
    EXPECT_FALSE(second.fullReplacement || second.resetApplied || second.failed);
    EXPECT_TRUE(second.applied && second.cacheModified);
}

// The entries stay written despite the wrong digest. The computed digest is logged before the
// cloud's, and the cloud line carries the reply's hex.
TEST_F(CoordinatorTest, ADigestMismatchKeepsTheEntriesAndLogsBothDigests) {
    auto reply = testing::PolicyDataBuilder(true).AddIpEntry({5, 5}).WrongDigest().Operations();
    const CacheApplyResult result = coordinator.ApplyAndVerify(access, reply, 0);
    EXPECT_TRUE(result.applied && result.failed && result.digestMismatch);
    EXPECT_EQ(IpTable(), (Table{{5, 5}}));
    const auto computed =
        std::find_if(log.begin(), log.end(), [](auto& l) { return l.find("Computed digest") != l.npos; });
    const auto cloud = std::find_if(log.begin(), log.end(), [](auto& l) { return l.find("Cloud digest") != l.npos; });
    ASSERT_NE(computed, log.end());
    ASSERT_NE(cloud, log.end());
    EXPECT_LT(computed, cloud);
    EXPECT_NE(cloud->find(platform::ToLowerHex(reply.sha256)), std::string::npos);

    // A reset the cache cannot hold: failed, and the cache counts as out of step.
    auto tooBig = Batch(true, {{1, 1}});
    DegradedAccess refusing = Degraded();
    refusing.refuseReplace = true;
    // With a nonzero lastTime the reset comes from the batch itself. The refused replace reports
    // `modified`, so the result is not applied but is a mismatch.
    const CacheApplyResult refused = coordinator.ApplyAndVerify(refusing, tooBig, 5);
    EXPECT_TRUE(refused.failed && refused.digestMismatch);
    EXPECT_FALSE(refused.applied);
}

TEST_F(CoordinatorTest, NoCacheMeansFailedWithoutTouchingAnything) {
    // A default access never ensures as Open, so ApplyAndVerify returns before writing.
    PolicyCacheAccess none;
    auto batch = Batch(true, {{1, 1}});
    const CacheApplyResult result = coordinator.ApplyAndVerify(none, batch, 0);
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.applied || result.cacheModified);
}

// The times are flushed with the entries, and resetting the fixture's object frees the file for
// the loader. The driver sees one clear, one add per table and a count query.
TEST_F(CoordinatorTest, LoadAndPopulateOpensAValidFileAndLoadsTheDriver) {
    Fill({{1, 1}, {2, 2}}, {{3, 3}});
    cache->SetTimes(1700000100, 1700000000);
    cache->Flush();
    cache.reset();
    RecordingEnforcementClient driver;
    PolicyCacheLoader loader(&backend, &synchronizer, {});
    PolicyCacheLoadResult loaded = loader.LoadAndPopulate(&driver, "Start-up load");
    ASSERT_TRUE(loaded.cache && loaded.cache->IsOpen());
    EXPECT_EQ(loaded.lastTime, 1700000100);
    EXPECT_EQ(loaded.lastRebuild, 1700000000);
    EXPECT_TRUE(loaded.populated);
    EXPECT_EQ(driver.calls,
              (std::vector<std::string>{"ClearHashes", "AddIpHashArray 2", "AddDomainHashArray 1", "GetHashCounts"}));
}

TEST_F(CoordinatorTest, LoadAndPopulateReplacesABadFileWithAnEmptyOne) {
    Fill({{1, 1}}, {});
    // Flipping one digest bit makes the file fail validation, so the loader creates an empty file,
    // reads no times and never calls the driver.
    cache->Header()->digest[0] ^= 1;
    cache.reset();
    RecordingEnforcementClient driver;
    PolicyCacheLoader loader(&backend, &synchronizer, {});
    PolicyCacheLoadResult loaded = loader.LoadAndPopulate(&driver, "Start-up load");
    ASSERT_TRUE(loaded.cache && loaded.cache->IsOpen());
    EXPECT_EQ(loaded.cache->IpCount(), 0u);
    EXPECT_EQ(loaded.lastTime, 0);
    EXPECT_FALSE(loaded.populated);
    EXPECT_TRUE(driver.calls.empty());
    loaded.cache.reset();
    // With the file deleted, the missing-file path creates a new one.
    backend.DeleteCacheFile();
    PolicyCacheLoadResult fresh = loader.LoadAndPopulate(&driver, "Start-up load");
    EXPECT_TRUE(fresh.cache && fresh.cache->IsOpen());
}

// A cache file that cannot be opened for a reason of the machine (held by another open here, as
// another process would hold it) is kept as it is: the load at start and the cache access's ensure
// fail, and neither deletes it nor creates a new one over it.
TEST_F(CoordinatorTest, ACacheFileThatCannotBeOpenedIsKeptAsItIs) {
    // The fixture's cache stays open during both calls, so the file is held and neither caller can
    // open it.
    Fill({{1, 1}}, {{2, 2}});
    ASSERT_TRUE(cache->Flush());
    RecordingEnforcementClient driver;
    PolicyCacheLoader loader(&backend, &synchronizer, {});
    struct Caller {
        const char* name;
        std::function<bool()> opens;
    };
    const Caller callers[] = {
        {"load at start",
         [&] {
             const PolicyCacheLoadResult loaded = loader.LoadAndPopulate(&driver, "Start-up load");
             return loaded.cache != nullptr && loaded.cache->IsOpen();
         }},
        {"ensure",
         [&] {
             std::unique_ptr<IPersistentEnforcementPolicyCache> other;
             return EnsurePolicyCacheOpen(&backend, other) == EnforcementPolicyCacheEnsureResult::Open;
         }},
    };
    for (const Caller& c : callers) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.opens());
        EXPECT_TRUE(driver.calls.empty());
    }
    // Releasing the fixture's object frees the file. Reopening it shows that both entries survived
    // both failed attempts.
    cache.reset();
    const auto reopened = backend.CreateCache();
    ASSERT_EQ(reopened->OpenExisting(backend.CachePath()), PolicyCacheOpenResult::Opened);
    EXPECT_EQ(reopened->IpCount(), 1u);
    EXPECT_EQ(reopened->DomainCount(), 1u);
}

// A sequence of calls: an empty cache only records the connection; a loss; a stop request returns
// Exit and leaves `connected` false; the next call reloads; a further call while connected does
// nothing. The driver log shows a single reload, and the final loss clears both flags.
TEST_F(CoordinatorTest, EnsureCacheReloadsOnlyOnANewConnection) {
    RecordingEnforcementClient driver;
    bool connected = false;
    bool populated = false;
    // An empty cache: the connection is only recorded.
    EXPECT_EQ(coordinator.EnsureCache(connected, true, &driver, cache.get(), populated, {}), kContinue);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(populated);
    EXPECT_TRUE(driver.calls.empty());
    // Lost, then new again with entries: one reload, not repeated while connected.
    EXPECT_EQ(coordinator.EnsureCache(connected, false, &driver, cache.get(), populated, {}), kContinue);
    Fill({{1, 1}}, {});
    EXPECT_EQ(coordinator.EnsureCache(connected, true, &driver, cache.get(), populated, [] { return true; }), kExit);
    EXPECT_FALSE(connected);
    EXPECT_EQ(coordinator.EnsureCache(connected, true, &driver, cache.get(), populated, {}), kContinue);
    EXPECT_EQ(coordinator.EnsureCache(connected, true, &driver, cache.get(), populated, {}), kContinue);
    EXPECT_TRUE(connected && populated);
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"ClearHashes", "AddIpHashArray 1", "GetHashCounts"}));
    EXPECT_EQ(coordinator.EnsureCache(connected, false, &driver, cache.get(), populated, {}), kContinue);
    EXPECT_FALSE(connected || populated);
}

}  // namespace
}  // namespace qvsky::service
