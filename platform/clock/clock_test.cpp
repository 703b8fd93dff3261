// Timed waits of the real and the virtual clock: a wait ends with the predicate's answer, either
// because a notify made it true or because the (real or virtual) time ran out.
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock/clock_fake.h"

namespace qvsky::platform {
namespace {

// Long enough that a passing wait never meets it.
constexpr std::chrono::milliseconds kPatience{10'000};

// Sets the flag from another thread, under the mutex as the interface requires, while `clock`
// waits for it.
bool WaitForFlagSetElsewhere(IClock& clock) {
    std::mutex mutex;
    std::condition_variable condition;
    bool flag = false;
    std::thread setter([&] {
        const std::lock_guard lock(mutex);
        flag = true;
        condition.notify_all();
    });
    std::unique_lock lock(mutex);
    const bool result = clock.WaitFor(condition, lock, kPatience, [&] { return flag; });
    lock.unlock();
    setter.join();
    return result;
}

TEST(ClockTest, WaitEndsWhenNotified) {
    FakeClock fake;
    for (IClock* clock : {&SystemClock(), static_cast<IClock*>(&fake)}) {
        EXPECT_TRUE(WaitForFlagSetElsewhere(*clock));
    }
}

TEST(ClockTest, RealWaitTimesOutWithPredicateFalse) {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock lock(mutex);
    const auto before = SystemClock().Monotonic();
    EXPECT_FALSE(SystemClock().WaitFor(condition, lock, std::chrono::milliseconds(20), [] { return false; }));
    EXPECT_GE(SystemClock().Monotonic() - before, std::chrono::milliseconds(20));
}

TEST(ClockTest, FakeWaitTimesOutInVirtualTime) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> stop{false};
    // Virtual time moves only when pushed: an hour-long wait ends as soon as the hour has passed.
    std::thread pusher([&] {
        while (!stop) {
            clock.Advance(std::chrono::minutes(1));
            std::this_thread::yield();
        }
    });
    std::unique_lock lock(mutex);
    EXPECT_FALSE(clock.WaitFor(condition, lock, std::chrono::hours(1), [] { return false; }));
    stop = true;
    pusher.join();
    EXPECT_GE(clock.Monotonic(), std::chrono::hours(1));
}

TEST(ClockTest, FakeSleepAdvancesBothTimesAndWallTimeMovesAlone) {
    FakeClock clock(1'000);
    clock.SleepFor(std::chrono::seconds(30));
    EXPECT_EQ(clock.UnixSeconds(), 1'030);
    EXPECT_EQ(clock.Monotonic(), std::chrono::seconds(30));

    clock.SetUnixSeconds(500);
    EXPECT_EQ(clock.UnixSeconds(), 500);
    EXPECT_EQ(clock.Monotonic(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace qvsky::platform
