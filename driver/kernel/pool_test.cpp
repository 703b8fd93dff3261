// Pool accounting, leak report, failure injection and zero-filling; lookaside lists and interlocked
// lists on top of it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "driver/kernel/host_control.h"

namespace qvsky::kernel {
namespace {

// kTagA and kTagB are separate tags so the tests can check that accounting, fault injection and
// the free check keep them apart; the leak report prints them as 'TstA' and 'TstB'.
constexpr ULONG kTagA = 'AtsT';
constexpr ULONG kTagB = 'BtsT';

// Every kernel control is reset after each test, so fault injection or a zeroing answer set by one
// test never reaches the next.
class PoolTest : public testing::Test {
protected:
    void TearDown() override { ResetKernelControls(); }

    // True when each of the first size bytes equals value, and true for size 0.
    static bool AllBytesAre(PVOID block, SIZE_T size, UCHAR value) {
        const auto* bytes = static_cast<const UCHAR*>(block);
        for (SIZE_T i = 0; i < size; ++i) {
            if (bytes[i] != value) return false;
        }
        return true;
    }
};

// Both allocation routines feed the same per-tag accounting: kTagA holds 100 + 28 = 128 bytes in 2
// blocks and kTagB 7 bytes in 1, and the report gives one line per tag with live blocks.
TEST_F(PoolTest, CountsLiveBlocksPerTagAndReportsLeaks) {
    PVOID a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    PVOID a2 = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, kTagA);
    PVOID b = ExAllocatePool2(POOL_FLAG_PAGED, 7, kTagB);
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(PoolUsageOf(kTagA).liveBlocks, 2u);
    EXPECT_EQ(PoolUsageOf(kTagA).liveBytes, 128u);
    EXPECT_EQ(PoolLeakReport(), "pool tag 'TstA': 2 blocks, 128 bytes\npool tag 'TstB': 1 blocks, 7 bytes\n");

    ExFreePoolWithTag(a1, kTagA);
    ExFreePoolWithTag(b, kTagB);
    // With a1 (100 bytes) and b freed, kTagA keeps only a2, 1 block of 28 bytes, and kTagB's line
    // drops out of the report.
    EXPECT_EQ(PoolLeakReport(), "pool tag 'TstA': 1 blocks, 28 bytes\n");
    ExFreePoolWithTag(a2, kTagA);
    EXPECT_EQ(PoolLeakReport(), "");
    // allocations counts every successful allocation made with the tag, not the live ones, so it
    // stays 2 after both frees.
    EXPECT_EQ(PoolUsageOf(kTagA).allocations, 2u);
}

TEST_F(PoolTest, FailsTheChosenAttemptOnly) {
    // Attempts are numbered across the whole process, so the target is set from the current
    // counter: after N attempts the next call is N+1, so N+2 fails the second of the three calls
    // below.
    FailPoolAllocationNumber(PoolAllocationAttempts() + 2);
    PVOID first = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagA);
    PVOID second = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagA);
    PVOID third = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagA);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The failed attempt leaves no block behind; only first and third are live.
    EXPECT_EQ(PoolUsageOf(kTagA).liveBlocks, 2u);
    ExFreePoolWithTag(first, kTagA);
    ExFreePoolWithTag(third, kTagA);
}

// A tag fault hits both allocation routines but no other tag, and lasts until ClearPoolFaults.
TEST_F(PoolTest, FailsEveryAllocationOfAChosenTagUntilCleared) {
    FailPoolAllocationsWithTag(kTagA);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagA), nullptr);
    PVOID other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagB);
    EXPECT_NE(other, nullptr);
    ClearPoolFaults();
    PVOID again = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagA);
    EXPECT_NE(again, nullptr);
    ExFreePoolWithTag(other, kTagB);
    ExFreePoolWithTag(again, kTagA);
}

// pool2 picks ExAllocatePool2 over ExAllocatePoolWithTag, flagsOrType holds POOL_FLAGS for the
// first or a POOL_TYPE for the second, systemZeroes is what the pool-zeroing query answers, and
// zeroed is the expected outcome.
struct ZeroCase {
    const char* name;
    bool pool2;
    ULONG64 flagsOrType;
    UCHAR systemZeroes;
    bool zeroed;
};

class PoolZeroTest : public PoolTest, public testing::WithParamInterface<ZeroCase> {};

// Code that forgets to zero a block it did not ask zeroed must see the difference.
TEST_P(PoolZeroTest, ZeroFillsOnlyWhenAskedAndHonoured) {
    const ZeroCase& c = GetParam();
    // The byte given here is what the NtQuerySystemInformation routine reports for pool zeroing,
    // so it decides whether POOL_ZERO_ALLOCATION takes effect.
    SetPoolZeroingAnswer(STATUS_SUCCESS, c.systemZeroes);
    PVOID block = c.pool2 ? ExAllocatePool2(c.flagsOrType, 64, kTagA)
                          : ExAllocatePoolWithTag((POOL_TYPE)c.flagsOrType, 64, kTagA);
    ASSERT_NE(block, nullptr);
    // A false expectation holds only if at least one of the 64 bytes is non-zero.
    EXPECT_EQ(AllBytesAre(block, 64, 0), c.zeroed);
    ExFreePoolWithTag(block, kTagA);
}

// ExAllocatePool2 zeroes unless POOL_FLAG_UNINITIALIZED, even when the system answers 0;
// ExAllocatePoolWithTag zeroes only with POOL_ZERO_ALLOCATION and an answer of 1. Each instance is
// named after ZeroCase::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolZeroTest,
    testing::Values(ZeroCase{"Pool2", true, POOL_FLAG_NON_PAGED, 0, true},
                    ZeroCase{"Pool2Uninitialized", true, POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 1, false},
                    ZeroCase{"WithTag", false, NonPagedPoolNx, 1, false},
                    ZeroCase{"WithTagZeroFlagHonoured", false, NonPagedPoolNx | POOL_ZERO_ALLOCATION, 1, true},
                    ZeroCase{"WithTagZeroFlagUnsupported", false, NonPagedPoolNx | POOL_ZERO_ALLOCATION, 0, false}),
    [](const testing::TestParamInfo<ZeroCase>& param) { return std::string(param.param.name); });

// The threadsafe style re-executes the test binary for each EXPECT_DEATH instead of forking this
// process as it stands.
TEST_F(PoolTest, WrongFreesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PVOID block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTagA);
    // Each death happens in a child process, so block is still live here and can be freed with the
    // right tag; only after that real free must a second free stop.
    EXPECT_DEATH(ExFreePoolWithTag(block, kTagB), "has tag 'TstA', freed with 'TstB'");
    EXPECT_DEATH(ExFreePoolWithTag(NULL, kTagA), "ExFreePoolWithTag\\(NULL\\)");
    ExFreePoolWithTag(block, kTagA);
    EXPECT_DEATH(ExFreePoolWithTag(block, kTagA), "not a live pool block");
}

TEST_F(PoolTest, LookasideReusesEntriesAndFreesThemOnDelete) {
    NPAGED_LOOKASIDE_LIST lookaside;
    // NULL Allocate and Free mean pool routines, so each entry is a pool block under kTagA.
    ExInitializeNPagedLookasideList(&lookaside, NULL, NULL, POOL_NX_ALLOCATION, 16389, kTagA, 0);
    PVOID first = ExAllocateFromNPagedLookasideList(&lookaside);
    ASSERT_NE(first, nullptr);
    ExFreeToNPagedLookasideList(&lookaside, first);
    // The cached entry is still a pool block of the list's tag, and comes back without a new allocation.
    EXPECT_EQ(PoolUsageOf(kTagA).liveBlocks, 1u);
    // With every kTagA allocation failing, the first call can only succeed from the cache and so
    // returns the same block; the second finds the cache empty and returns NULL.
    FailPoolAllocationsWithTag(kTagA);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&lookaside), first);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&lookaside), nullptr);
    ClearPoolFaults();
    // The entry goes back into the cache, and deleting the list frees the cached entries, bringing
    // the live count to 0.
    ExFreeToNPagedLookasideList(&lookaside, first);
    ExDeleteNPagedLookasideList(&lookaside);
    EXPECT_EQ(PoolUsageOf(kTagA).liveBlocks, 0u);
}

// Four threads at DISPATCH_LEVEL each allocate and free 2000 times; entry[4] occupies bytes 16 to
// 19 of the 64-byte entry.
TEST_F(PoolTest, LookasideSurvivesConcurrentUse) {
    NPAGED_LOOKASIDE_LIST lookaside;
    ExInitializeNPagedLookasideList(&lookaside, NULL, NULL, 0, 64, kTagB, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lookaside, t] {
            RunAtDispatchLevel([&lookaside, t] {
                for (int i = 0; i < 2000; ++i) {
                    auto* entry = static_cast<int*>(ExAllocateFromNPagedLookasideList(&lookaside));
                    // ASSERT_NE inside a lambda returns only from that lambda, ending this
                    // thread's loop but not the test.
                    ASSERT_NE(entry, nullptr);
                    entry[4] = t;
                    EXPECT_EQ(entry[4], t);
                    ExFreeToNPagedLookasideList(&lookaside, entry);
                }
            });
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The list is deleted only after every thread has joined, so no entry is still handed out and
    // no kTagB block stays live.
    ExDeleteNPagedLookasideList(&lookaside);
    EXPECT_EQ(PoolUsageOf(kTagB).liveBlocks, 0u);
}

// Push returns the entry that was first before it (nullptr on an empty list), and pop returns the
// most recently pushed entry.
TEST_F(PoolTest, InterlockedListIsLastInFirstOutAndRefusesMisalignedEntries) {
    SLIST_HEADER list;
    InitializeSListHead(&list);
    SLIST_ENTRY entries[2];
    EXPECT_EQ(InterlockedPushEntrySList(&list, &entries[0]), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&list, &entries[1]), &entries[0]);
    EXPECT_EQ(InterlockedPopEntrySList(&list), &entries[1]);
    EXPECT_EQ(InterlockedPopEntrySList(&list), &entries[0]);
    EXPECT_EQ(InterlockedPopEntrySList(&list), nullptr);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // storage is 16-byte aligned, so storage + 8 sits 8 bytes off a 16-byte boundary and the push
    // must stop.
    alignas(16) char storage[32];
    EXPECT_DEATH(InterlockedPushEntrySList(&list, reinterpret_cast<PSLIST_ENTRY>(storage + 8)),
                 "is not 16-byte aligned");
}

}  // namespace
}  // namespace qvsky::kernel
