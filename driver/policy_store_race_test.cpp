// The blocklist store under concurrent use: clears racing lookups and batches, two clears at once, and
// batches racing for the last free items of a set. Built for ThreadSanitizer (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/kernel/host_control.h"
#include "driver/policy_store.h"
#include "driver/testing/store_test_state.h"

namespace {

namespace kc = qvsky::kernel;

class PolicyStoreRaceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(state_.createStatus(), STATUS_SUCCESS); }
    void TearDown() override { kc::ResetKernelControls(); }

    StoreTestState state_;
};

TEST_F(PolicyStoreRaceTest, ClearRacesLookupsAndBatches) {
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::vector<_HASH_ENTRY> pairs;
        for (uint32_t i = 0; i < 2000; ++i) pairs.push_back(QvWardenHashIpv4(0x0A000000 + i));
        while (!stop) {
            const NTSTATUS status = AddPairs(PolicySetIp, pairs);
            if (status != STATUS_SUCCESS && status != STATUS_DEVICE_NOT_READY) ++unexpected;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const NTSTATUS status = AddPairs(PolicySetDomain, {Domain("c.d"), Domain("e.f")});
            if (status != STATUS_SUCCESS && status != STATUS_DEVICE_NOT_READY) ++unexpected;
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            const IP_KEY key = Ipv4Key(0x0A000005);
            const char name[] = "x.c.d";
            while (!stop) {
                IsBlockedIpAddress(&key, BLOCK_DIRECTION_OUTBOUND);
                IsBlockedDomainName(reinterpret_cast<const UCHAR*>(name), sizeof(name) - 1, BLOCK_DIRECTION_OUTBOUND);
                _HASH_COUNTS counts;
                ULONG bytes;
                const NTSTATUS status = GetHashCounts(&counts, sizeof(counts), &bytes);
                if (status != STATUS_SUCCESS && status != STATUS_DEVICE_NOT_READY) ++unexpected;
            }
        });
    }
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const NTSTATUS status = ClearHashSets();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY) << std::hex << status;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(unexpected, 0);

    ASSERT_EQ(ClearHashSets(), STATUS_SUCCESS);
    _HASH_COUNTS counts{1, 1};
    ULONG bytes = 0;
    ASSERT_EQ(GetHashCounts(&counts, sizeof(counts), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(counts.IpItems, 0u);
    EXPECT_EQ(counts.DomainItems, 0u);
    const IP_KEY key = Ipv4Key(0x0A000005);
    EXPECT_FALSE(IsBlockedIpAddress(&key, BLOCK_DIRECTION_OUTBOUND));
    EXPECT_EQ(state_.state()->ClearInProgress, 0);
}

// While one clear waits for a user of the store, a second clear is refused at once; the first then
// completes once the user lets go.
TEST_F(PolicyStoreRaceTest, SecondClearIsBusy) {
    PPOLICY_STORE held = nullptr;
    ASSERT_TRUE(PolicyStoreAcquire(&held));
    std::atomic<NTSTATUS> firstStatus{STATUS_PENDING};
    std::thread first([&] { firstStatus = ClearHashSets(); });
    while (ReadNoFence(&state_.state()->ClearInProgress) == 0) std::this_thread::yield();

    EXPECT_EQ(ClearHashSets(), STATUS_DEVICE_BUSY);
    // Once the first clear's wait has begun, new users are refused until it ends.
    PPOLICY_STORE early = nullptr;
    while (PolicyStoreAcquire(&early)) {
        PolicyStoreRelease(early);
        std::this_thread::yield();
    }
    EXPECT_EQ(AddPairs(PolicySetIp, {{1, 2}}), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(firstStatus.load(), STATUS_PENDING);

    PolicyStoreRelease(held);
    first.join();
    EXPECT_EQ(firstStatus.load(), STATUS_SUCCESS);
    EXPECT_EQ(AddPairs(PolicySetIp, {{1, 2}}), STATUS_SUCCESS);
}

// Batches racing for the last ten items of a set: exactly ten items get in, however they interleave.
TEST_F(PolicyStoreRaceTest, BatchesNeverPassCapacity) {
    state_.store()->Filter1->ItemCount = QVWARDEN_SET_CAPACITY - 10;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const NTSTATUS status = AddPairs(PolicySetIp, {{static_cast<uint64_t>(t), static_cast<uint64_t>(i)}});
                if (status == STATUS_SUCCESS)
                    ++accepted;
                else
                    EXPECT_EQ(status, STATUS_QUOTA_EXCEEDED);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted, 10);
    EXPECT_EQ(static_cast<ULONG>(state_.store()->Filter1->ItemCount), QVWARDEN_SET_CAPACITY);
}

}  // namespace
