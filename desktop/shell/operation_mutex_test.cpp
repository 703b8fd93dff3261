/*
 * Checks how the operation mutex answers its own holder and other threads, that RunThenFlush
 * flushes on both exits, and the token, pending-mark and epoch rules ListenerRegistry and
 * CallListeners are expected to keep.
 */
#include "desktop/shell/operation_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "desktop/shell/listener_registry.h"

namespace qvsky::desktop {
namespace {

TEST(OperationMutexTest, ItsHolderIsToldBusyAndCannotLockItAgain) {
    OperationMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    // The holder's second lock throws instead of deadlocking and leaves the hold as it was.
    EXPECT_THROW(mutex.lock(), std::system_error);
    bool otherThreadGotIt = true;
    std::thread([&] { otherThreadGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherThreadGotIt);
    mutex.unlock();
    // The other thread unlocks what it took, so the lock below on this thread does not wait.
    std::thread([&] {
        otherThreadGotIt = mutex.try_lock();
        if (otherThreadGotIt) mutex.unlock();
    }).join();
    EXPECT_TRUE(otherThreadGotIt);
    mutex.lock();
    mutex.unlock();
}

TEST(RunThenFlushTest, FlushesAfterTheBodyAndWhenItThrows) {
    int flushed = 0;
    EXPECT_EQ(RunThenFlush([] { return 5; }, [&] { ++flushed; }), 5);
    EXPECT_EQ(flushed, 1);
    // The body's own exception reaches the caller, and flush has still run once more.
    EXPECT_THROW(RunThenFlush([] { throw std::runtime_error("x"); }, [&] { ++flushed; }), std::runtime_error);
    EXPECT_EQ(flushed, 2);
}

TEST(ListenerRegistryTest, TokensEpochAndThePendingMark) {
    ListenerRegistry registry;
    uint64_t generation = 0;
    uint64_t epoch = 0;
    EXPECT_EQ(registry.Add([] {}), 1u);
    EXPECT_EQ(registry.Add(nullptr), 2u);
    EXPECT_EQ(registry.Snapshot().size(), 2u);
    registry.Remove(7);
    registry.Remove(2);
    EXPECT_EQ(registry.Snapshot().size(), 1u);
    EXPECT_FALSE(registry.TakePending(generation, epoch));
    // With 5 then 3 marked, one take is expected to report 5 and the current epoch 0, and a second
    // take finds nothing.
    registry.MarkPending(5);
    registry.MarkPending(3);
    ASSERT_TRUE(registry.TakePending(generation, epoch));
    EXPECT_EQ(generation, 5u);
    EXPECT_EQ(epoch, 0u);
    EXPECT_FALSE(registry.TakePending(generation, epoch));
    registry.MarkPending(~uint64_t{0});
    registry.MarkPending(1);
    // Reset is expected to drop the pending mark and every listener and raise the epoch to 1, yet
    // the next token is 3, not reused.
    registry.Reset();
    EXPECT_EQ(registry.GetEpoch(), 1u);
    EXPECT_FALSE(registry.TakePending(generation, epoch));
    EXPECT_TRUE(registry.Snapshot().empty());
    EXPECT_EQ(registry.Add([] {}), 3u);
    registry.MarkPending(~uint64_t{0});
    registry.MarkPending(1);
    ASSERT_TRUE(registry.TakePending(generation, epoch));
    EXPECT_EQ(generation, ~uint64_t{0});
    EXPECT_EQ(epoch, 1u);
}

TEST(CallListenersTest, SkipsEmptyListenersAndEndsAtTheFirstFailedCheck) {
    int calls = 0;
    int checks = 0;
    // Expected: the first and third listeners run, the empty entry costs no check, and the third
    // check fails before the fourth listener.
    CallListeners({[&] { ++calls; }, nullptr, [&] { ++calls; }, [&] { ++calls; }}, [&] { return ++checks <= 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace qvsky::desktop
