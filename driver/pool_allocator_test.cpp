// The driver's allocator on its own: the per-block and total limits, the zero fill, and the header
// checks that keep a foreign or damaged block away from the pool.
#include "driver/pool_allocator.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "driver/kernel/host_control.h"

namespace {

namespace kernel = qvsky::kernel;

constexpr SIZE_T kHeader = sizeof(POOL_BLOCK_HEADER);

class PoolAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::ResetKernelControls();
        g_PoolBudget = 0;
        g_SystemZeroesPool = FALSE;
        g_DefaultNonPagedPoolType = NonPagedPoolNx;
    }
    void TearDown() override {
        EXPECT_EQ(g_PoolBudget, 0);
        EXPECT_EQ(kernel::PoolUsageOf(QVWARDEN_POOL_TAG).liveBlocks, 0u) << kernel::PoolLeakReport();
        kernel::ResetKernelControls();
    }
};

TEST_F(PoolAllocatorTest, RefusesEmptyAndOversizedBlocks) {
    EXPECT_EQ(PoolAllocate(0), nullptr);
    EXPECT_EQ(PoolAllocate(POOL_MAX_BLOCK_SIZE + 1), nullptr);
    EXPECT_EQ(g_PoolBudget, 0);
}

TEST_F(PoolAllocatorTest, TotalStopsAt200MiBEvenWithPoolToSpare) {
    PVOID first = PoolAllocate(POOL_MAX_BLOCK_SIZE);
    ASSERT_NE(first, nullptr);
    // Fills the budget to the byte, headers included.
    PVOID second = PoolAllocate(POOL_MAX_BLOCK_SIZE - 2 * kHeader);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_PoolBudget, POOL_BUDGET_LIMIT);
    EXPECT_EQ(PoolAllocate(1), nullptr);
    EXPECT_EQ(g_PoolBudget, POOL_BUDGET_LIMIT);

    PoolFree(second);
    PVOID third = PoolAllocate(1);
    EXPECT_NE(third, nullptr);
    PoolFree(third);
    PoolFree(first);
}

TEST_F(PoolAllocatorTest, FailedPoolGivesTheReservationBack) {
    kernel::FailPoolAllocationsWithTag(QVWARDEN_POOL_TAG);
    EXPECT_EQ(PoolAllocate(64), nullptr);
    EXPECT_EQ(g_PoolBudget, 0);
}

TEST_F(PoolAllocatorTest, BlocksAreZeroFilledBehindTheirHeader) {
    // The kernel layer fills pool it was not asked to zero with a pattern.
    auto* block = static_cast<UCHAR*>(PoolAllocate(100));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0) << i;
    const auto* header = reinterpret_cast<const POOL_BLOCK_HEADER*>(block) - 1;
    EXPECT_EQ(header->RequestedSize, 100u);
    EXPECT_EQ(header->HeaderWord, POOL_BLOCK_LIVE);
    EXPECT_EQ(g_PoolBudget, static_cast<LONG64>(100 + kHeader));
    PoolFree(block);
}

TEST_F(PoolAllocatorTest, LeavesAloneWhatItDidNotHandOut) {
    PoolFree(nullptr);
    alignas(16) UCHAR foreign[64] = {};
    PoolFree(foreign + kHeader);  // no live header word

    // A live block whose recorded size was overwritten is leaked rather than freed with a wrong size.
    auto* block = static_cast<UCHAR*>(PoolAllocate(32));
    ASSERT_NE(block, nullptr);
    auto* header = reinterpret_cast<POOL_BLOCK_HEADER*>(block) - 1;
    header->RequestedSize = POOL_MAX_BLOCK_SIZE + 1;
    PoolFree(block);
    EXPECT_EQ(header->HeaderWord, 0u);
    EXPECT_EQ(kernel::PoolUsageOf(QVWARDEN_POOL_TAG).liveBlocks, 1u);

    ExFreePoolWithTag(header, QVWARDEN_POOL_TAG);
    InterlockedExchangeAdd64(&g_PoolBudget, -static_cast<LONG64>(32 + kHeader));
}

}  // namespace
