// Races of the device: events queued at DISPATCH_LEVEL on several threads while reads pend, get
// cancelled and have their handles closed; and two clears at once. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "driver/policy_store.h"
#include "driver/testing/loaded_driver.h"

namespace qvwarden_test {
namespace {

using DeviceRaceTest = LoadedDriverTest;

TEST_F(DeviceRaceTest, EventsReadsCancelsAndClosesTogether) {
    constexpr int kProducers = 3;
    constexpr int kEventsPerProducer = 300;
    constexpr int kReaders = 3;
    std::atomic<bool> producing{true};
    std::mutex deliveredLock;
    std::vector<std::pair<ULONG64, ULONG64>> delivered;

    const auto collect = [&](const kernel::IoResult& result) {
        if (result.status != STATUS_SUCCESS) {
            EXPECT_EQ(result.status, STATUS_CANCELLED);
            return;
        }
        std::lock_guard lock(deliveredLock);
        for (const auto& record : Records(result.output)) delivered.emplace_back(record.h1, record.h2);
    };

    std::vector<PFILE_OBJECT> files;
    for (int i = 0; i < kReaders + 1; ++i) files.push_back(Open());

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([p] {
            for (ULONG64 i = 0; i < kEventsPerProducer; ++i) {
                kernel::AdvanceClock(100 * kMillisecond);
                Block((ULONG64(p) << 32) | i, i);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, file = files[r], r] {
            for (int i = 0; producing; ++i) {
                const kernel::IoRequestPtr read = StartRead(file, 32 * (1 + i % 3));
                for (int spin = 0; spin < 50 && !kernel::IsCompleted(read); ++spin) std::this_thread::yield();
                if ((i + r) % 2 == 0) kernel::CancelRequest(read);
                if (!kernel::IsCompleted(read)) kernel::CancelRequest(read);
                collect(kernel::WaitForCompletion(read));
            }
        });
    }
    // Handles come and go with reads pending on them.
    threads.emplace_back([&] {
        while (producing) {
            PFILE_OBJECT file = nullptr;
            ASSERT_EQ(kernel::OpenFile(kLinkName, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
            const kernel::IoRequestPtr read = StartRead(file);
            kernel::CloseFile(file);
            collect(kernel::WaitForCompletion(read));
        }
    });
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    producing = false;
    for (size_t t = kProducers; t < threads.size(); ++t) threads[t].join();

    // What is still queued, without pending.
    for (;;) {
        const kernel::IoRequestPtr read = StartRead(files.back(), 32 * 1024);
        if (!kernel::IsCompleted(read)) kernel::CancelRequest(read);
        const kernel::IoResult result = kernel::WaitForCompletion(read);
        if (result.status != STATUS_SUCCESS) break;
        collect(result);
    }

    // Each event reached exactly one reader, and only events that were queued.
    const std::set<std::pair<ULONG64, ULONG64>> unique(delivered.begin(), delivered.end());
    EXPECT_EQ(unique.size(), delivered.size());
    EXPECT_FALSE(delivered.empty());
    for (const auto& [h1, h2] : unique) {
        EXPECT_LT(h1 >> 32, static_cast<ULONG64>(kProducers));
        EXPECT_EQ(h1 & 0xFFFFFFFF, h2);
    }
}

TEST_F(DeviceRaceTest, SecondClearWhileOneRunsIsBusyAndReturnsNothing) {
    PFILE_OBJECT file = Open();
    // A lookup in flight holds the store, so the first clear has to wait for it.
    PPOLICY_STORE store = nullptr;
    ASSERT_TRUE(PolicyStoreAcquire(&store));
    std::thread first([&] { EXPECT_EQ(Control(file, IOCTL_CLEAR_HASHES, {}, 0).status, STATUS_SUCCESS); });
    while (ReadNoFence(&g_DriverState->ClearInProgress) == 0) std::this_thread::yield();

    const kernel::IoResult second = Control(file, IOCTL_CLEAR_HASHES, {}, 0);
    EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(second.information, 0u);

    PolicyStoreRelease(store);
    first.join();
    EXPECT_EQ(Control(file, IOCTL_CLEAR_HASHES, {}, 0).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace qvwarden_test
