// Events, mutexes and timed waits, on the real clock and on the virtual clock, where a wait that
// nothing satisfies must still end and move time by exactly its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/kernel/host_control.h"

namespace qvsky::kernel {
namespace {

// Time values are in 100-ns units, so 10,000,000 ticks make one second and -kSecond is a relative
// one-second time-out.
constexpr LONGLONG kSecond = 10000000;
// Wall-clock value the virtual-clock tests start from; absolute deadlines in the cases below are
// built by adding to it.
constexpr LONGLONG kStartSystemTime = 133000000000000000LL;

class DispatcherTest : public testing::Test {
protected:
    // Runs after every test, passed or failed, so settings made through the kernel controls (such
    // as the virtual clock) do not carry into the next test.
    void TearDown() override { ResetKernelControls(); }

    // Wraps a timed, non-alertable kernel-mode wait; timeout follows the header's sign rule, e.g.
    // -kSecond waits at most one second and 0 only tests the state.
    static NTSTATUS Wait(PVOID object, LONGLONG timeout) {
        LARGE_INTEGER value{.QuadPart = timeout};
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &value);
    }
};

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
            ++released;
        });
    }
    // The waiters may not have reached the wait yet; that is fine, because a notification event
    // stays signalled and late arrivals pass straight through. 0 is the state before the set.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released, 3);
    // Releasing three waiters left the state at 1; KeResetEvent then reports that 1 and clears it,
    // so a zero wait times out.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(Wait(&event, 0), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
            ++released;
        });
    }
    KeSetEvent(&event, 0, FALSE);
    // Spins until exactly one waiter got through before probing the event, so the zero-time-out
    // probe below cannot race the release.
    while (released == 0) {
        std::this_thread::yield();
    }
    // The one release consumed the signal: the other waiter still waits and the event is clear.
    EXPECT_EQ(Wait(&event, 0), STATUS_TIMEOUT);
    EXPECT_EQ(released, 1);
    // The second set releases the remaining waiter, which consumes the signal, so the state reads
    // 0 after the join.
    KeSetEvent(&event, 0, FALSE);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released, 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, MutexIsReentrantForItsOwnerOnly) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The test thread acquires twice and therefore holds two acquisitions that each need their own
    // release.
    ASSERT_EQ(Wait(&mutex, -kSecond), STATUS_SUCCESS);
    ASSERT_EQ(Wait(&mutex, -kSecond), STATUS_SUCCESS);
    // Probes from a fresh thread with a zero time-out, releasing at once on success so no thread
    // exits while owning the mutex.
    auto otherThreadGets = [&mutex] {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread([&] {
            status = Wait(&mutex, 0);
            if (status == STATUS_SUCCESS) {
                KeReleaseMutex(&mutex, FALSE);
            }
        }).join();
        return status;
    };
    // One release leaves one acquisition held, so another thread still times out; after the second
    // release it succeeds.
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(otherThreadGets(), STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(otherThreadGets(), STATUS_SUCCESS);
}

TEST_F(DispatcherTest, RealClockWaitTimesOut) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // -kSecond / 100 is -100,000 ticks, a relative 10 ms wait on the real clock.
    EXPECT_EQ(Wait(&event, -kSecond / 100), STATUS_TIMEOUT);
}

struct VirtualWaitCase {
    const char* name;
    LONGLONG timeout;
    // Ticks both clocks should have moved when the wait ends.
    ULONGLONG expectedAdvance;
};

class VirtualClockWaitTest : public DispatcherTest, public testing::WithParamInterface<VirtualWaitCase> {};

// Nothing signals: the wait ends, and the clock moves exactly to the wait's deadline.
TEST_P(VirtualClockWaitTest, UnsatisfiedWaitEndsAtItsDeadline) {
    // Interrupt time starts at 1000 ticks and system time at kStartSystemTime, so both readings
    // below are start plus the expected advance.
    UseVirtualClock(1000, kStartSystemTime);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(Wait(&event, GetParam().timeout), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), 1000 + GetParam().expectedAdvance);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, kStartSystemTime + (LONGLONG)GetParam().expectedAdvance);
}

// Relative30s: -300,000,000 ticks moves both clocks by 30 s; AbsoluteIn5s: a deadline of start + 5
// s moves them by 5 s; Zero only tests and moves nothing.
INSTANTIATE_TEST_SUITE_P(Cases, VirtualClockWaitTest,
                         testing::Values(VirtualWaitCase{"Relative30s", -30 * kSecond, 30 * kSecond},
                                         VirtualWaitCase{"Zero", 0, 0},
                                         // A positive time is absolute: one in the past is due at once.
                                         VirtualWaitCase{"AbsoluteInThePast", kSecond, 0},
                                         VirtualWaitCase{"AbsoluteIn5s", kStartSystemTime + 5 * kSecond, 5 * kSecond}),
                         [](const testing::TestParamInfo<VirtualWaitCase>& param) {
                             // The case name becomes the test-name suffix, so each name must be a
                             // valid identifier.
                             return std::string(param.param.name);
                         });

TEST_F(DispatcherTest, VirtualClockDelayMovesTimeByItsInterval) {
    UseVirtualClock(0, kStartSystemTime);
    LARGE_INTEGER interval{.QuadPart = -kSecond};
    // Three relative one-second delays move interrupt time from 0 to 3 s.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    }
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), 3ULL * kSecond);
}

TEST_F(DispatcherTest, VirtualClockWaitSatisfiedByAnotherThreadLeavesTimeAlone) {
    UseVirtualClock(0, kStartSystemTime);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Whether the set lands before or after the wait begins, the wait with no time-out is
    // satisfied without the virtual clock having to jump.
    std::thread setter([&event] { KeSetEvent(&event, 0, FALSE); });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    setter.join();
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), 0u);
}

TEST_F(DispatcherTest, SettingTheWallClockLeavesInterruptTimeAlone) {
    UseVirtualClock(500, kStartSystemTime);
    // Moves the wall clock back one hour (3600 s); interrupt time is not touched.
    SetSystemTime(kStartSystemTime - 3600 * kSecond);
    AdvanceClock(kSecond);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    // start - 3600 s + 1 s = start - 3599 s: the advance moves the wall clock from its newly set
    // value.
    EXPECT_EQ(system.QuadPart, kStartSystemTime - 3599 * kSecond);
    // Interrupt time only sees the one-second advance: 500 + 10,000,000.
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), 500 + (ULONGLONG)kSecond);
}

}  // namespace
}  // namespace qvsky::kernel
