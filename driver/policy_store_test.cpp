// The blocklist store by direct calls: batch validation and capacity, counts, clear, the address and
// domain lookups with their block events, and the store's life (creation failures, retired stores).
#include "driver/policy_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/domain_name.h"
#include "driver/kernel/host_control.h"
#include "driver/testing/blocklist_reference.h"
#include "driver/testing/store_test_state.h"

namespace {

namespace kc = qvsky::kernel;

constexpr ULONGLONG kSecond = 10'000'000;

BOOLEAN Blocked(const std::string& name, ULONG direction = BLOCK_DIRECTION_OUTBOUND) {
    return IsBlockedDomainName(reinterpret_cast<const UCHAR*>(name.data()), name.size(), direction);
}

_HASH_COUNTS Counts() {
    _HASH_COUNTS counts{};
    ULONG bytes = 0;
    EXPECT_EQ(GetHashCounts(&counts, sizeof(counts), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, sizeof(counts));
    return counts;
}

class PolicyStoreTest : public testing::Test {
protected:
    void SetUp() override {
        kc::UseVirtualClock(1000 * kSecond, 133'500'000'000'000'000);
        ASSERT_EQ(state_.createStatus(), STATUS_SUCCESS);
    }
    void TearDown() override { kc::ResetKernelControls(); }

    // Past the queue's rate limit, so the next block is queued.
    void NextEventWindow() { kc::AdvanceClock(kSecond); }

    StoreTestState state_;
};

TEST_F(PolicyStoreTest, BatchValidation) {
    std::vector<UCHAR> buffer = MakeHashBatch(std::vector<_HASH_ENTRY>(QVWARDEN_MAX_BATCH_ENTRIES + 1, {1, 2}));
    struct Case {
        const char* name;
        bool hasBuffer;
        uint32_t count;
        ULONG length;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no_buffer", false, 1, 100, STATUS_INVALID_PARAMETER},
        {"three_bytes", true, 1, 3, STATUS_INVALID_PARAMETER},
        {"count_zero", true, 0, 4 + 16, STATUS_INVALID_PARAMETER},
        {"count_above_limit", true, 100'001, 4 + 16 * 100'001, STATUS_INVALID_PARAMETER},
        {"one_byte_short", true, 7, 4 + 16 * 7 - 1, STATUS_BUFFER_TOO_SMALL},
        {"header_only", true, 1, 4, STATUS_BUFFER_TOO_SMALL},
        {"largest_batch", true, 100'000, 4 + 16 * 100'000, STATUS_SUCCESS},
        {"extra_bytes_ignored", true, 3, 4 + 16 * 3 + 5, STATUS_SUCCESS},
    };
    uint32_t accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(buffer.data(), &c.count, sizeof(c.count));
        EXPECT_EQ(AddHashBatch(PolicySetIp, c.hasBuffer ? buffer.data() : nullptr, c.length), c.expected);
        if (c.expected == STATUS_SUCCESS) accepted += c.count;
        EXPECT_EQ(Counts().IpItems, accepted) << "a refused batch adds nothing";
    }
    EXPECT_EQ(Counts().DomainItems, 0u);
    EXPECT_EQ(state_.state()->IpItems, static_cast<LONG>(accepted));
}

// The capacity check reads the first filter's count, so the edges are set up by presetting it.
TEST_F(PolicyStoreTest, CapacityEdges) {
    struct Case {
        const char* name;
        POLICY_SET set;
        LONG present;
        uint32_t count;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"ip_last_one_fits", PolicySetIp, 5'499'999, 1, STATUS_SUCCESS},
        {"ip_one_too_many", PolicySetIp, 5'499'999, 2, STATUS_QUOTA_EXCEEDED},
        {"ip_full", PolicySetIp, 5'500'000, 1, STATUS_QUOTA_EXCEEDED},
        {"domain_full", PolicySetDomain, 5'500'000, 1, STATUS_QUOTA_EXCEEDED},
        {"domain_whole_batch_fits", PolicySetDomain, 5'400'000, 100'000, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PBLOOM_FILTER first = c.set == PolicySetIp ? state_.store()->Filter1 : state_.store()->Filter3;
        PBLOOM_FILTER other = c.set == PolicySetIp ? state_.store()->Filter3 : state_.store()->Filter1;
        first->ItemCount = c.present;
        other->ItemCount = 0;
        const _HASH_ENTRY probe = Domain("capacity-" + std::string(c.name));
        std::vector<_HASH_ENTRY> pairs(c.count, probe);
        ASSERT_EQ(AddPairs(c.set, pairs), c.expected);
        const bool added = c.expected == STATUS_SUCCESS;
        EXPECT_EQ(first->ItemCount, c.present + (added ? static_cast<LONG>(c.count) : 0));
        EXPECT_EQ(BloomFilterContains(first, probe.h1) != FALSE, added);
        // The other set has its own capacity.
        EXPECT_EQ(AddPairs(c.set == PolicySetIp ? PolicySetDomain : PolicySetIp, {probe}), STATUS_SUCCESS);
    }
}

// The bits a batch sets are exactly those of the plain probe definition, including hashes whose high
// word is zero (the step then comes from the multiply) and the extremes of the 64-bit range.
TEST_F(PolicyStoreTest, InsertionSetsTheDefinedBits) {
    const std::vector<_HASH_ENTRY> pairs = {
        {0, 1},                                          // step 0 either way: every probe on one bit
        {0xFFFFFFFFull, 0x12345678ull},                  // high word zero: multiplied step
        {0x100000000ull, 0xFFFFFFFF00000000ull},         // smallest and largest shifted steps
        {0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull},  // probes wrap modulo 2^64
        {QvWardenHashIpv4(0x01020304).h1, QvWardenHashIpv4(0x01020304).h2},
    };
    ASSERT_EQ(AddPairs(PolicySetIp, pairs), STATUS_SUCCESS);
    const POLICY_STORE* store = state_.store();
    std::vector<uint8_t> expected1(store->Filter1->Size), expected2(store->Filter2->Size);
    for (const _HASH_ENTRY& pair : pairs) {
        blocklist_reference::Insert(expected1.data(), store->Filter1->Size, POLICY_STORE_K_H1, pair.h1);
        blocklist_reference::Insert(expected2.data(), store->Filter2->Size, POLICY_STORE_K_H2, pair.h2);
    }
    EXPECT_EQ(std::memcmp(store->Filter1->Bits, expected1.data(), expected1.size()), 0);
    EXPECT_EQ(std::memcmp(store->Filter2->Bits, expected2.data(), expected2.size()), 0);
}

TEST_F(PolicyStoreTest, DuplicatesCountEveryTime) {
    const _HASH_ENTRY pair = QvWardenHashIpv4(0x0A000001);
    ASSERT_EQ(AddPairs(PolicySetIp, {pair, pair}), STATUS_SUCCESS);
    const IP_KEY key = Ipv4Key(0x0A000001);
    EXPECT_TRUE(IsBlockedIpAddress(&key, BLOCK_DIRECTION_OUTBOUND));
    EXPECT_EQ(Counts().IpItems, 2u);
    EXPECT_EQ(Counts().DomainItems, 0u);
}

TEST_F(PolicyStoreTest, GetHashCountsNeedsEightBytes) {
    UCHAR output[8] = {};
    ULONG bytes = 99;
    EXPECT_EQ(GetHashCounts(output, 7, &bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(GetHashCounts(output, 8, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 8u);
}

TEST_F(PolicyStoreTest, AddressLookupQueuesOneEventPerHit) {
    const UCHAR v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const _HASH_ENTRY v4Pair = QvWardenHashIpv4(0x01020304);
    const _HASH_ENTRY v6Pair = QvWardenHashIpv6(v6);
    ASSERT_EQ(AddPairs(PolicySetIp, {v4Pair, v6Pair}), STATUS_SUCCESS);

    const IP_KEY v4 = Ipv4Key(0x01020304), v6Key = Ipv6Key(v6), other = Ipv4Key(0x04030201);
    EXPECT_TRUE(IsBlockedIpAddress(&v4, BLOCK_DIRECTION_INBOUND));
    NextEventWindow();
    EXPECT_TRUE(IsBlockedIpAddress(&v6Key, BLOCK_DIRECTION_OUTBOUND));
    NextEventWindow();
    EXPECT_FALSE(IsBlockedIpAddress(&other, BLOCK_DIRECTION_OUTBOUND));
    EXPECT_FALSE(IsBlockedIpAddress(nullptr, BLOCK_DIRECTION_OUTBOUND));

    const std::vector<_BLOCK_NOTIFICATION> events = state_.TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].h1, v4Pair.h1);
    EXPECT_EQ(events[0].h2, v4Pair.h2);
    EXPECT_EQ(events[0].Direction, BLOCK_DIRECTION_INBOUND);
    EXPECT_EQ(events[0].Kind, BLOCK_KIND_IP);
    EXPECT_EQ(events[1].h1, v6Pair.h1);
    EXPECT_EQ(events[1].Kind, BLOCK_KIND_IP);
}

// A hit needs both hashes of the same pair: h1 of one item and h2 of another is a miss.
TEST_F(PolicyStoreTest, LookupNeedsBothHashes) {
    const _HASH_ENTRY a = QvWardenHashIpv4(0x01010101), b = QvWardenHashIpv4(0x02020202);
    ASSERT_EQ(AddPairs(PolicySetIp, {{a.h1, b.h2}}), STATUS_SUCCESS);
    const IP_KEY keyA = Ipv4Key(0x01010101), keyB = Ipv4Key(0x02020202);
    EXPECT_FALSE(IsBlockedIpAddress(&keyA, BLOCK_DIRECTION_OUTBOUND));
    EXPECT_FALSE(IsBlockedIpAddress(&keyB, BLOCK_DIRECTION_OUTBOUND));
    ASSERT_EQ(AddPairs(PolicySetDomain, {{Domain("a.example").h1, Domain("b.example").h2}}), STATUS_SUCCESS);
    EXPECT_FALSE(Blocked("a.example"));
    EXPECT_FALSE(Blocked("b.example"));
    EXPECT_TRUE(state_.TakeEvents().empty());
}

TEST_F(PolicyStoreTest, DomainLookups) {
    const std::string long253 = std::string(249, 'x') + ".com";
    ASSERT_EQ(long253.size(), 253u);
    ASSERT_EQ(AddPairs(PolicySetDomain, {Domain("c.d"), Domain("b.c.d"), Domain("C.D."), Domain(long253)}),
              STATUS_SUCCESS);
    struct Case {
        const char* name;
        std::string lookup;
        bool blocked;
        std::string matched;  // the name whose pair the event carries
    };
    const Case cases[] = {
        {"exact", "c.d", true, "c.d"},
        {"blank_case_dot_blank", " C.D. ", true, "c.d"},
        {"parent", "x.c.d", true, "c.d"},
        {"nearest_parent_first", "a.b.c.d", true, "b.c.d"},
        {"two_trailing_dots", "c.d..", true, "c.d."},  // tested as "c.d." then "d."
        {"single_label_never_tested", "d", false, ""},
        {"other_domain", "c.e", false, ""},
        {"longest_name", long253, true, long253},
        {"254_bytes", "y" + long253, false, ""},  // its parent long253 would hit, but it is not looked up
        {"blanks_only", "  ", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextEventWindow();
        kc::AdvanceClock(61 * kSecond);  // past the suppression of a repeated pair
        EXPECT_EQ(Blocked(c.lookup, BLOCK_DIRECTION_OUTBOUND) != FALSE, c.blocked);
        const std::vector<_BLOCK_NOTIFICATION> events = state_.TakeEvents();
        ASSERT_EQ(events.size(), c.blocked ? 1u : 0u);
        if (c.blocked) {
            EXPECT_EQ(events[0].h1, Domain(c.matched).h1);
            EXPECT_EQ(events[0].h2, Domain(c.matched).h2);
            EXPECT_EQ(events[0].Kind, BLOCK_KIND_DOMAIN);
            EXPECT_EQ(events[0].Direction, BLOCK_DIRECTION_OUTBOUND);
        }
    }
    EXPECT_FALSE(IsBlockedDomainName(nullptr, 3, BLOCK_DIRECTION_OUTBOUND));
}

// The lookups against the plain definition (trim, walk, one position after another) on the same bits,
// over sets with many items: the same answer for every key, hits and misses alike, names of one to
// ten labels (so the walk hashes names in groups of every size).
TEST_F(PolicyStoreTest, LookupsAgreeWithPlainDefinition) {
    std::mt19937_64 random(7);
    auto label = [&] {
        std::string text;
        for (int i = 0, n = 1 + static_cast<int>(random() % 8); i < n; ++i) {
            text += static_cast<char>('a' + random() % 26);
        }
        return text;
    };
    std::vector<std::string> added;
    std::vector<_HASH_ENTRY> domainPairs, ipPairs;
    for (uint32_t i = 0; i < 20'000; ++i) {
        added.push_back(label() + "." + label());
        domainPairs.push_back(Domain(added.back()));
        ipPairs.push_back(QvWardenHashIpv4(i * 7919u));
    }
    ASSERT_EQ(AddPairs(PolicySetDomain, domainPairs), STATUS_SUCCESS);
    ASSERT_EQ(AddPairs(PolicySetIp, ipPairs), STATUS_SUCCESS);
    const POLICY_STORE* store = state_.store();
    auto plainContains = [](const BLOOM_FILTER* filter, uint64_t h) {
        return blocklist_reference::Contains(filter->Bits, filter->Size, filter->K, h);
    };
    auto plainBlocked = [&](const std::string& lookup) {
        const UCHAR* start;
        SIZE_T length;
        if (!NormalizeDomainName(reinterpret_cast<const UCHAR*>(lookup.data()), lookup.size(), &start, &length)) {
            return false;
        }
        USHORT offsets[DOMAIN_WALK_MAX_TESTS];
        const ULONG tests = DomainWalkOffsets(start, length, offsets);
        for (ULONG i = 0; i < tests; ++i) {
            const uint8_t* name = start + offsets[i];
            const size_t size = length - offsets[i];
            if (plainContains(store->Filter3, blocklist_reference::H1(name, size, true)) &&
                plainContains(store->Filter4, blocklist_reference::H2(name, size, true))) {
                return true;
            }
        }
        return false;
    };
    int hits = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::string lookup = i % 2 ? added[random() % added.size()] : label() + "." + label();
        for (int parents = static_cast<int>(random() % 9); parents > 0; --parents) lookup = label() + "." + lookup;
        if (i % 7 == 0) lookup = " " + lookup + ". ";
        if (i % 5 == 0) lookup[1] = static_cast<char>(std::toupper(lookup[1]));
        const bool expected = plainBlocked(lookup);
        hits += expected;
        ASSERT_EQ(Blocked(lookup) != FALSE, expected) << lookup;

        const IP_KEY key = Ipv4Key(static_cast<uint32_t>(i % 2 ? (random() % 20'000) * 7919u : random()));
        const bool ipExpected = plainContains(store->Filter1, blocklist_reference::H1(key.Bytes, 4, false)) &&
                                plainContains(store->Filter2, blocklist_reference::H2(key.Bytes, 4, false));
        ASSERT_EQ(IsBlockedIpAddress(&key, BLOCK_DIRECTION_OUTBOUND) != FALSE, ipExpected) << i;
    }
    EXPECT_GT(hits, 9'000);
}

TEST_F(PolicyStoreTest, ClearEmptiesBothSets) {
    ASSERT_EQ(AddPairs(PolicySetIp, {QvWardenHashIpv4(0x01020304)}), STATUS_SUCCESS);
    ASSERT_EQ(AddPairs(PolicySetDomain, {Domain("c.d")}), STATUS_SUCCESS);
    ASSERT_EQ(ClearHashSets(), STATUS_SUCCESS);
    EXPECT_EQ(Counts().IpItems, 0u);
    EXPECT_EQ(Counts().DomainItems, 0u);
    EXPECT_EQ(state_.state()->IpItems, 0);
    EXPECT_EQ(state_.state()->DomainItems, 0);
    const IP_KEY key = Ipv4Key(0x01020304);
    EXPECT_FALSE(IsBlockedIpAddress(&key, BLOCK_DIRECTION_OUTBOUND));
    EXPECT_FALSE(Blocked("c.d"));
    // The bits are gone too, not only the counts that gate the lookups.
    EXPECT_FALSE(BloomFilterContains(state_.store()->Filter1, QvWardenHashIpv4(0x01020304).h1));
    EXPECT_FALSE(BloomFilterContains(state_.store()->Filter3, Domain("c.d").h1));
    // And the store is usable again.
    ASSERT_EQ(AddPairs(PolicySetDomain, {Domain("c.d")}), STATUS_SUCCESS);
    EXPECT_TRUE(Blocked("c.d"));
}

TEST_F(PolicyStoreTest, ClearRefusals) {
    NTSTATUS atDispatch = STATUS_SUCCESS;
    kc::RunAtDispatchLevel([&] { atDispatch = ClearHashSets(); });
    EXPECT_EQ(atDispatch, STATUS_INVALID_DEVICE_STATE);

    // Without a valid store the clear fails and leaves the rundown usable.
    PPOLICY_STORE store = state_.state()->CurrentStore;
    state_.state()->CurrentStore = nullptr;
    EXPECT_EQ(ClearHashSets(), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(AddPairs(PolicySetIp, {{1, 2}}), STATUS_DEVICE_NOT_READY);
    state_.state()->CurrentStore = store;
    EXPECT_EQ(AddPairs(PolicySetIp, {{1, 2}}), STATUS_SUCCESS);
    EXPECT_EQ(state_.state()->ClearInProgress, 0);
}

TEST_F(PolicyStoreTest, MissingPiecesAreMisses) {
    ASSERT_EQ(AddPairs(PolicySetIp, {QvWardenHashIpv4(0x01020304)}), STATUS_SUCCESS);
    ASSERT_EQ(AddPairs(PolicySetDomain, {Domain("c.d")}), STATUS_SUCCESS);
    const IP_KEY key = Ipv4Key(0x01020304);

    state_.state()->Unloading = 1;
    EXPECT_FALSE(IsBlockedIpAddress(&key, 0));
    EXPECT_FALSE(Blocked("c.d"));
    ULONG bytes = 0;
    _HASH_COUNTS counts;
    EXPECT_EQ(GetHashCounts(&counts, sizeof(counts), &bytes), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(AddPairs(PolicySetIp, {{1, 2}}), STATUS_DEVICE_NOT_READY);
    state_.state()->Unloading = 0;

    // A filter whose count says empty is not probed.
    state_.store()->Filter1->ItemCount = 0;
    state_.store()->Filter4->ItemCount = 0;
    EXPECT_FALSE(IsBlockedIpAddress(&key, 0));
    EXPECT_FALSE(Blocked("c.d"));

    DRIVER_STATE* saved = g_DriverState;
    g_DriverState = nullptr;
    EXPECT_FALSE(IsBlockedIpAddress(&key, 0));
    EXPECT_EQ(AddPairs(PolicySetIp, {{1, 2}}), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(ClearHashSets(), STATUS_DEVICE_NOT_READY);
    g_DriverState = saved;
}

// Each of the nine allocations of a store failing in turn: the failure is reported and nothing leaks.
TEST_F(PolicyStoreTest, CreateFailsCleanly) {
    const kc::PoolTagUsage before = kc::PoolUsageOf(QVWARDEN_POOL_TAG);
    for (ULONGLONG failing = 1; failing <= 9; ++failing) {
        SCOPED_TRACE(failing);
        kc::FailPoolAllocationNumber(kc::PoolAllocationAttempts() + failing);
        PPOLICY_STORE store = reinterpret_cast<PPOLICY_STORE>(1);
        EXPECT_EQ(PolicyStoreCreate(&store), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(store, nullptr);
        kc::ClearPoolFaults();
        EXPECT_EQ(kc::PoolUsageOf(QVWARDEN_POOL_TAG).liveBlocks, before.liveBlocks);
    }
}

// A store retired while a reference is still out stays on the retired list until that reference goes;
// a purge without waiting leaves it there, and the next purge frees it.
TEST_F(PolicyStoreTest, RetiredStoreIsFreedAfterItsLastReference) {
    const kc::PoolTagUsage before = kc::PoolUsageOf(QVWARDEN_POOL_TAG);
    PPOLICY_STORE spare = nullptr;
    ASSERT_EQ(PolicyStoreCreate(&spare), STATUS_SUCCESS);
    spare->Retired = 1;
    InterlockedIncrement(&spare->ReferenceCount);  // a user still holds it
    InterlockedDecrement(&spare->ReferenceCount);  // the state's own reference dropped
    EXPECT_FALSE(PolicyStoreTryFree(spare)) << "gives up after 30 s (virtual)";
    state_.state()->RetiredStores = spare;

    PurgeRetiredStores(FALSE);
    ASSERT_EQ(state_.state()->RetiredStores, spare);
    EXPECT_EQ(spare->Tag, POLICY_STORE_TAG);

    InterlockedDecrement(&spare->ReferenceCount);
    PurgeRetiredStores(FALSE);
    EXPECT_EQ(state_.state()->RetiredStores, nullptr);
    EXPECT_EQ(kc::PoolUsageOf(QVWARDEN_POOL_TAG).liveBlocks, before.liveBlocks);
}

}  // namespace
