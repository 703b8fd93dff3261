// Rundown protection: once a wait has started, acquisitions fail; the wait ends only when the last
// reference is released; re-initialisation makes the protection usable again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/kernel/host_control.h"

namespace qvsky::kernel {
namespace {

// Two references are held before the waiter starts, so its wait cannot end until both are
// released.
TEST(RundownTest, WaitRefusesNewReferencesAndEndsWithTheLastRelease) {
    EX_RUNDOWN_REF rundown;
    ExInitializeRundownProtection(&rundown);
    ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
    ASSERT_TRUE(ExAcquireRundownProtection(&rundown));

    std::atomic<bool> waitEnded{false};
    std::thread waiter([&] {
        ExWaitForRundownProtectionRelease(&rundown);
        waitEnded = true;
    });
    // The rundown has started once an acquisition fails.
    while (ExAcquireRundownProtection(&rundown)) {
        ExReleaseRundownProtection(&rundown);
        std::this_thread::yield();
    }
    // One of the two references is released, leaving Count at 3, so the waiter is still blocked.
    ExReleaseRundownProtection(&rundown);
    EXPECT_FALSE(waitEnded);
    // A failed acquisition adds nothing, so the next release drops the last original reference,
    // Count becomes 1, and the waiter wakes.
    EXPECT_FALSE(ExAcquireRundownProtection(&rundown));
    ExReleaseRundownProtection(&rundown);
    waiter.join();
    EXPECT_TRUE(waitEnded);

    // After completion acquisitions still fail; re-initialisation sets Count back to 0.
    ExRundownCompleted(&rundown);
    EXPECT_FALSE(ExAcquireRundownProtection(&rundown));
    ExReInitializeRundownProtection(&rundown);
    EXPECT_TRUE(ExAcquireRundownProtection(&rundown));
    ExReleaseRundownProtection(&rundown);
}

// With no references the wait returns at once but leaves the active bit set.
TEST(RundownTest, WaitWithoutReferencesReturnsAtOnce) {
    EX_RUNDOWN_REF rundown;
    ExInitializeRundownProtection(&rundown);
    ExWaitForRundownProtectionRelease(&rundown);
    EXPECT_FALSE(ExAcquireRundownProtection(&rundown));
}

// A death runs in a child process, so this process still holds no reference afterwards; one
// reference gives Count 2, reported as 2 / 2 = 1.
TEST(RundownTest, MisuseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EX_RUNDOWN_REF rundown;
    ExInitializeRundownProtection(&rundown);
    EXPECT_DEATH(ExReleaseRundownProtection(&rundown), "holds no reference");
    ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
    EXPECT_DEATH(ExReInitializeRundownProtection(&rundown), "still holds 1 references");
    ExReleaseRundownProtection(&rundown);
}

}  // namespace
}  // namespace qvsky::kernel
