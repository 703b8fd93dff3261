// The block-event queue through the device, on the kernel layer's virtual clock: the rate limit, the
// per-pair suppression, the full ring, read sizes, and pended reads completed by events, cancels,
// closes and unload.
#include <gtest/gtest.h>

#include "driver/filtering_registration.h"
#include "driver/testing/loaded_driver.h"

namespace qvwarden_test {
namespace {

using QueueTest = LoadedDriverTest;

// Compares only the pair; time, direction and kind are checked field by field where a test needs
// them.
bool SamePair(const _BLOCK_NOTIFICATION& record, ULONG64 h1, ULONG64 h2) { return record.h1 == h1 && record.h2 == h2; }

// Flattens records to their pairs, in queue order, so a whole read can be compared with one
// EXPECT_EQ.
std::vector<std::pair<ULONG64, ULONG64>> Pairs(const std::vector<_BLOCK_NOTIFICATION>& records) {
    std::vector<std::pair<ULONG64, ULONG64>> pairs;
    for (const auto& record : records) pairs.emplace_back(record.h1, record.h2);
    return pairs;
}

TEST_F(QueueTest, RecordsCarryPairTimeDirectionAndKindOldestFirst) {
    PFILE_OBJECT file = Open();
    Block(0x1111, 0x2222, BLOCK_DIRECTION_INBOUND, BLOCK_KIND_IP);
    kernel::AdvanceClock(2 * kSecond);
    Block(0x3333, 0x4444, BLOCK_DIRECTION_OUTBOUND, BLOCK_KIND_DOMAIN);

    // Room for four 32-byte records. Only two are queued, so the read returns 2 × 32 = 64 bytes.
    const kernel::IoResult result = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32 * 4);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, 64u);
    const auto records = Records(result.output);
    EXPECT_TRUE(SamePair(records[0], 0x1111, 0x2222));
    // No clock step comes before the first block, so its time is the start time. AdvanceClock
    // moves the wall clock too, so the second record is stamped 2 s later.
    EXPECT_EQ(records[0].SystemTime, static_cast<ULONG64>(kStartSystemTime));
    EXPECT_EQ(records[0].Direction, BLOCK_DIRECTION_INBOUND);
    EXPECT_EQ(records[0].Kind, BLOCK_KIND_IP);
    EXPECT_TRUE(SamePair(records[1], 0x3333, 0x4444));
    EXPECT_EQ(records[1].SystemTime, static_cast<ULONG64>(kStartSystemTime) + 2 * kSecond);
    EXPECT_EQ(records[1].Direction, BLOCK_DIRECTION_OUTBOUND);
    EXPECT_EQ(records[1].Kind, BLOCK_KIND_DOMAIN);
}

// Each step waits `after` and then blocks the pair.
struct Step {
    // Delay before this step's block, in the units of kSecond and kMillisecond.
    ULONGLONG after;
    ULONG64 h1;
    ULONG64 h2;
};

struct LimitCase {
    std::string name;
    std::vector<Step> steps;
    // Expected pairs, oldest first, with h1 before the case's salt is added.
    std::vector<std::pair<ULONG64, ULONG64>> queued;
};

// The cases show these rules. Events under 100 ms apart drop the later one. The same pair is
// suppressed for less than 60 s: at 30 s it is dropped, and at exactly 60 s or at 61 s it is
// queued again. Pairs whose h1 share the low 12 bits (0x1005 and 0x2005) evict each other's
// suppression, so each repeat 1 s later is queued.
TEST_F(QueueTest, RateLimitAndSuppression) {
    const ULONG64 a = 0x0A05, b = 0x0B05;
    const std::vector<LimitCase> cases = {
        {"50 ms apart: only the first", {{0, a, 1}, {50 * kMillisecond, b, 2}}, {{a, 1}}},
        {"100 ms apart: both", {{0, a, 1}, {100 * kMillisecond, b, 2}}, {{a, 1}, {b, 2}}},
        {"same pair at 0, 30 and 61 s", {{0, a, 1}, {30 * kSecond, a, 1}, {31 * kSecond, a, 1}}, {{a, 1}, {a, 1}}},
        {"same pair again after exactly 60 s", {{0, a, 1}, {60 * kSecond, a, 1}}, {{a, 1}, {a, 1}}},
        {"same h1, other h2", {{0, a, 1}, {kSecond, a, 2}}, {{a, 1}, {a, 2}}},
        {"low 12 bits of h1 collide: each overwrites the other",
         {{0, 0x1005, 1}, {kSecond, 0x2005, 2}, {kSecond, 0x1005, 1}, {kSecond, 0x2005, 2}},
         {{0x1005, 1}, {0x2005, 2}, {0x1005, 1}, {0x2005, 2}}},
        {"a rate-limited event leaves no suppression behind",
         {{0, a, 1}, {50 * kMillisecond, b, 2}, {kSecond, b, 2}},
         {{a, 1}, {b, 2}}},
    };
    PFILE_OBJECT file = Open();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Every case starts long after the previous one, with pairs of its own.
        kernel::AdvanceClock(120 * kSecond);
        // The salt sits above bit 32, so each case's pairs differ from earlier ones. The low 12
        // bits stay as written, which keeps the colliding-pair case intact; case 0 gets 1 << 32.
        const ULONG64 salt = (i + 1) << 32;
        for (const Step& step : cases[i].steps) {
            kernel::AdvanceClock(step.after);
            Block(step.h1 | salt, step.h2);
        }
        // Room for 16 records, more than any case queues, so each read empties the ring before the
        // next case.
        const kernel::IoResult result = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32 * 16);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        auto expected = cases[i].queued;
        // Expectations are written unsalted, so the same salt is applied here.
        for (auto& pair : expected) pair.first |= salt;
        EXPECT_EQ(Pairs(Records(result.output)), expected);
    }
}

// The limits count interrupt time, so a wall clock set back does not silence events and one set
// forward does not end a suppression early; the records still carry the wall clock.
TEST_F(QueueTest, WallClockChangesMoveNeitherLimit) {
    PFILE_OBJECT file = Open();
    // One hour in the clock's units; the cast keeps the product signed for the subtraction below.
    const LONGLONG hour = 3600 * static_cast<LONGLONG>(kSecond);
    Block(0x51, 1);
    kernel::SetSystemTime(kStartSystemTime - hour);
    kernel::AdvanceClock(100 * kMillisecond);
    Block(0x52, 2);  // 100 ms after the first on the interrupt clock, an hour before it on the wall clock
    kernel::SetSystemTime(kStartSystemTime + hour);
    kernel::AdvanceClock(30 * kSecond);
    Block(0x51, 1);  // 30 s after the first: still suppressed, though the wall clock moved on an hour

    const kernel::IoResult result = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32 * 4);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const auto records = Records(result.output);
    // The pair order is checked before the size assertion, so a wrong count still shows which
    // pairs came back.
    EXPECT_EQ(Pairs(records), (std::vector<std::pair<ULONG64, ULONG64>>{{0x51, 1}, {0x52, 2}}));
    ASSERT_EQ(records.size(), 2u);
    // The record carries the wall clock after it was set back: start minus an hour, plus the 100
    // ms that AdvanceClock added.
    EXPECT_EQ(records[1].SystemTime, static_cast<ULONG64>(kStartSystemTime - hour) + 100 * kMillisecond);
}

TEST_F(QueueTest, FullRingDropsNewEventsAndStillSuppressesThem) {
    PFILE_OBJECT file = Open();
    // Steps of 100 ms avoid the rate limit, and each pair (i, ~i) is distinct, so no event is
    // suppressed and the ring fills exactly.
    for (ULONG64 i = 0; i < QVWARDEN_MAX_QUEUED_NOTIFICATIONS; ++i) {
        Block(i, ~i);
        kernel::AdvanceClock(100 * kMillisecond);
    }
    Block(0xD0D0, 1);  // dropped: the ring is full

    // A large buffer. The size assertion below requires that the whole ring comes back in this one
    // read.
    const kernel::IoResult all = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32 * 2048);
    ASSERT_EQ(all.status, STATUS_SUCCESS);
    const auto records = Records(all.output);
    ASSERT_EQ(records.size(), QVWARDEN_MAX_QUEUED_NOTIFICATIONS);
    for (ULONG64 i = 0; i < records.size(); ++i) EXPECT_TRUE(SamePair(records[i], i, ~i)) << i;

    // The ring was just drained, so at 1 s the event could be queued. Leaving it out shows the
    // dropped event still started a suppression. At 61 s that suppression has ended.
    kernel::AdvanceClock(kSecond);
    Block(0xD0D0, 1);  // within the minute of the dropped one
    kernel::AdvanceClock(60 * kSecond);
    Block(0xD0D0, 1);
    const kernel::IoResult later = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32 * 4);
    ASSERT_EQ(later.status, STATUS_SUCCESS);
    EXPECT_EQ(Pairs(Records(later.output)), (std::vector<std::pair<ULONG64, ULONG64>>{{0xD0D0, 1}}));
}

TEST_F(QueueTest, ReadTakesOnlyWholeRecordsThatFit) {
    PFILE_OBJECT file = Open();
    Block(1, 1);
    kernel::AdvanceClock(kSecond);
    Block(2, 2);
    // 40 bytes hold one 32-byte record but not two. The extra 8 bytes stay unused, and the second
    // record waits for the next read.
    const kernel::IoResult first = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 40);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(first.information, 32u);
    EXPECT_TRUE(SamePair(Records(first.output)[0], 1, 1));
    const kernel::IoResult second = Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 40);
    ASSERT_EQ(second.information, 32u);
    EXPECT_TRUE(SamePair(Records(second.output)[0], 2, 2));
}

TEST_F(QueueTest, PendingReadsCompleteOldestFirstAsEventsArrive) {
    PFILE_OBJECT file = Open();
    // The older read has room for one record; the newer one uses StartRead's default size.
    const kernel::IoRequestPtr older = StartRead(file, 40);
    const kernel::IoRequestPtr newer = StartRead(file);
    EXPECT_FALSE(kernel::IsCompleted(older));

    // The event goes to the older pending read first; the newer one keeps waiting.
    Block(7, 7);
    const kernel::IoResult result = kernel::WaitForCompletion(older);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 32u);
    EXPECT_TRUE(SamePair(Records(result.output)[0], 7, 7));
    EXPECT_FALSE(kernel::IsCompleted(newer));

    // Other requests on the same handle are answered while a read pends.
    EXPECT_EQ(Control(file, IOCTL_GET_HASH_COUNTS, {}, 8).status, STATUS_SUCCESS);

    // Steps past the 100 ms rate limit, so the second event is not dropped.
    kernel::AdvanceClock(kSecond);
    Block(8, 8);
    EXPECT_TRUE(SamePair(Records(kernel::WaitForCompletion(newer).output)[0], 8, 8));
}

TEST_F(QueueTest, HundredAndFirstPendingReadIsRefusedUntilOneEnds) {
    PFILE_OBJECT first = Open();
    PFILE_OBJECT second = Open();
    std::vector<kernel::IoRequestPtr> reads;
    // The reads are spread over two handles, so the limit shown is the driver-wide total, not a
    // per-handle count.
    for (int i = 0; i < NOTIFICATION_MAX_PENDING_READS; ++i) reads.push_back(StartRead(i % 2 == 0 ? first : second));
    for (const auto& read : reads) ASSERT_FALSE(kernel::IsCompleted(read));

    // With every slot taken, a new read is refused at once rather than pended.
    EXPECT_EQ(Control(second, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32).status, STATUS_INSUFFICIENT_RESOURCES);

    // Cancelling frees one slot, so the replacement read below pends instead of being refused.
    ASSERT_TRUE(kernel::CancelRequest(reads.back()));
    EXPECT_EQ(kernel::WaitForCompletion(reads.back()).status, STATUS_CANCELLED);
    const kernel::IoRequestPtr replacement = StartRead(second);
    EXPECT_FALSE(kernel::IsCompleted(replacement));
}

TEST_F(QueueTest, CancelCompletesTheReadCancelled) {
    PFILE_OBJECT file = Open();
    const kernel::IoRequestPtr read = StartRead(file);
    ASSERT_TRUE(kernel::CancelRequest(read));
    const kernel::IoResult result = kernel::WaitForCompletion(read);
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    // A cancelled read returns no bytes.
    EXPECT_EQ(result.information, 0u);

    // The cancelled read is gone from the queue: the next event goes to the next read.
    Block(9, 9);
    EXPECT_EQ(Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32).information, 32u);
}

TEST_F(QueueTest, ClosingAHandleCancelsOnlyItsOwnReads) {
    PFILE_OBJECT closing = Open();
    PFILE_OBJECT staying = Open();
    const kernel::IoRequestPtr kept = StartRead(staying);
    const std::vector<kernel::IoRequestPtr> reads = {StartRead(closing), StartRead(closing)};

    // Closing the handle completes both of its reads as cancelled. The read on the other handle
    // stays pending and later receives the next event.
    Close(closing);
    for (const auto& read : reads) {
        ASSERT_TRUE(kernel::IsCompleted(read));
        EXPECT_EQ(kernel::WaitForCompletion(read).status, STATUS_CANCELLED);
    }
    EXPECT_FALSE(kernel::IsCompleted(kept));
    Block(10, 10);
    EXPECT_EQ(kernel::WaitForCompletion(kept).status, STATUS_SUCCESS);
}

TEST_F(QueueTest, UnloadCancelsEveryPendingRead) {
    PFILE_OBJECT first = Open();
    PFILE_OBJECT second = Open();
    const std::vector<kernel::IoRequestPtr> reads = {StartRead(first), StartRead(second), StartRead(second)};
    // Unload cancels the pending reads of every handle, here three over two handles.
    DriverUnload(driver_);
    for (const auto& read : reads) {
        ASSERT_TRUE(kernel::IsCompleted(read));
        EXPECT_EQ(kernel::WaitForCompletion(read).status, STATUS_CANCELLED);
    }
}

TEST_F(QueueTest, NothingIsQueuedOrReadWhileFilteringIsInactive) {
    PFILE_OBJECT file = Open();
    // With filtering unregistered, the block below queues nothing and reads fail with
    // STATUS_DEVICE_NOT_READY.
    UnregisterFilteringPlatform();
    Block(11, 11);
    EXPECT_EQ(Control(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 32).status, STATUS_DEVICE_NOT_READY);

    ASSERT_EQ(RegisterFilteringPlatform(), STATUS_SUCCESS);
    const kernel::IoRequestPtr read = StartRead(file);
    EXPECT_FALSE(kernel::IsCompleted(read));  // the event above was never queued
    // Cancels the read so the test ends with no request still pending.
    ASSERT_TRUE(kernel::CancelRequest(read));
}

}  // namespace
}  // namespace qvwarden_test
