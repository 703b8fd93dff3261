// The block-notification worker's loop on scripted callbacks.
#include "service/enforcement/block_notification_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/clock/clock_fake.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;

// Unix second 1,700,000,000 in the driver's ticks: the 1601 offset is added to the seconds before
// they are scaled by 10,000,000.
constexpr uint64_t kSystemTimeOf2023 = (1'700'000'000ull + 11'644'473'600ull) * 10'000'000ull;

TEST(ConvertBlockNotificationsTest, ConvertsInOrderUpToTheCount) {
    std::vector<_BLOCK_NOTIFICATION> records(4, _BLOCK_NOTIFICATION{});
    // The fields go h1, h2, SystemTime, Direction, Kind. This record is 9,999,999 ticks past a
    // whole second, so it checks that the conversion truncates.
    records[0] = {1, 2, kSystemTimeOf2023 + 9'999'999, 0, 0};
    // A zero time gives the negative 1601 offset, direction 2 counts as outbound, and kind 1 is a
    // domain.
    records[1] = {3, 4, 0, 2, 1};
    // Kind 7 is no domain, which shows that only the value 1 selects one.
    records[2] = {5, 6, kSystemTimeOf2023, 1, 7};
    const auto events = ConvertBlockNotifications(records, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].h1, 1u);
    EXPECT_EQ(events[0].h2, 2u);
    EXPECT_EQ(events[0].unixSeconds, 1'700'000'000);  // truncated, not rounded
    EXPECT_FALSE(events[0].outbound);
    EXPECT_FALSE(events[0].isDomain);
    EXPECT_EQ(events[1].unixSeconds, -11'644'473'600);
    EXPECT_TRUE(events[1].outbound);
    EXPECT_TRUE(events[1].isDomain);
    EXPECT_TRUE(events[2].outbound);
    EXPECT_FALSE(events[2].isDomain);  // only kind 1 names a domain
    EXPECT_EQ(ConvertBlockNotifications(records, 99).size(), 4u);
}

// Scripted callbacks: each pass's answers come from the test; the loop ends after `passes` checks.
class PollerTest : public testing::Test {
protected:
    // keepRunning allows passes * 2 checks, because a pass that reads asks twice, before and after
    // the read; the next check answers false and ends the loop.
    void Run(int passes) {
        int checks = 0;
        poller_.RunNotificationLoop(
            1024, {.state = [this] { return state_; },
                   .read =
                       [this](std::vector<_BLOCK_NOTIFICATION>& buffer) {
                           ++reads_;
                           bufferSizes_.push_back(buffer.size());
                           return reader_(buffer);
                       },
                   .credential = [] { return std::string("credential"); },
                   .identity = [] { return std::string("identity"); },
                   .sink =
                       [this](const std::vector<EnrichedNotificationRecord>& batch) {
                           batchSizes_.push_back(batch.size());
                           sunk_.insert(sunk_.end(), batch.begin(), batch.end());
                       },
                   .keepRunning = [&checks, passes] { return ++checks <= passes * 2; },
                   .sleep = [this](std::chrono::milliseconds duration) { sleeps_.push_back(duration); },
                   .finished = [this] { ++finished_; }});
    }

    platform::FakeClock clock_;
    std::vector<std::string> logLines_;
    // A processor given null and empty arguments; the records it returns are expected to be
    // unenriched in these tests.
    BlockNotificationProcessor processor_{nullptr, nullptr, {}, {}, clock_};
    BlockNotificationPoller poller_{&processor_, [this](const std::string& line) { logLines_.push_back(line); }};
    // Ready by default, so every pass reads.
    NotificationRuntimeState state_{true, true, true};
    // By default each read returns no records, having waited, so a pass neither sinks nor sleeps.
    std::function<BlockNotificationRead(std::vector<_BLOCK_NOTIFICATION>&)> reader_ =
        [](std::vector<_BLOCK_NOTIFICATION>&) { return BlockNotificationRead{}; };
    int reads_ = 0;
    std::vector<size_t> bufferSizes_;
    std::vector<EnrichedNotificationRecord> sunk_;
    std::vector<size_t> batchSizes_;
    std::vector<std::chrono::milliseconds> sleeps_;
    int finished_ = 0;
};

// Each state clears one of the three flags. A pass that is not ready asks keepRunning once, so
// three allowed checks give three two-second idle sleeps, no read, and one finished call per run.
TEST_F(PollerTest, WhileNotConnectedNothingIsReadAndEachPassSleepsTwoSeconds) {
    for (const NotificationRuntimeState state :
         {NotificationRuntimeState{false, true, true}, NotificationRuntimeState{true, false, true},
          NotificationRuntimeState{true, true, false}}) {
        state_ = state;
        sleeps_.clear();
        // Not ready: one predicate check per pass.
        int checks = 0;
        poller_.RunNotificationLoop(
            1024, {.state = [this] { return state_; },
                   .read =
                       [this](std::vector<_BLOCK_NOTIFICATION>&) {
                           ++reads_;
                           return BlockNotificationRead{};
                       },
                   .keepRunning = [&checks] { return ++checks <= 3; },
                   .sleep = [this](std::chrono::milliseconds duration) { sleeps_.push_back(duration); },
                   .finished = [this] { ++finished_; }});
        EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, 2000ms));
    }
    EXPECT_EQ(reads_, 0);
    EXPECT_EQ(finished_, 3);
}

// The throw comes before the second keepRunning check, so each pass uses one check. The two passes
// log the message and pause one second each.
TEST_F(PollerTest, AnExceptionIsLoggedAndPausesOneSecond) {
    reader_ = [](std::vector<_BLOCK_NOTIFICATION>&) -> BlockNotificationRead {
        throw std::runtime_error("Driver interface unavailable");
    };
    int checks = 0;
    poller_.RunNotificationLoop(1024,
                                {.state = [this] { return state_; },
                                 .read = [this](std::vector<_BLOCK_NOTIFICATION>& b) { return reader_(b); },
                                 .keepRunning = [&checks] { return ++checks <= 2; },
                                 .sleep = [this](std::chrono::milliseconds duration) { sleeps_.push_back(duration); },
                                 .finished = [this] { ++finished_; }});
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(2, 1000ms));
    EXPECT_NE(std::find_if(logLines_.begin(), logLines_.end(),
                           [](const std::string& line) {
                               return line.find("Driver interface unavailable") != std::string::npos;
                           }),
              logLines_.end());
    EXPECT_EQ(finished_, 1);
}

// The reader first checks that the fresh buffer is zeroed, then fills three records of kind 0. One
// pass gives one read of a 1024-record buffer, one sink call with three results, and no pause.
TEST_F(PollerTest, ThreeRecordsOfAFullBufferGiveThreeEvents) {
    reader_ = [](std::vector<_BLOCK_NOTIFICATION>& buffer) {
        for (const _BLOCK_NOTIFICATION& record : buffer) EXPECT_EQ(record.h1 | record.h2 | record.SystemTime, 0u);
        for (uint64_t i = 0; i < 3; ++i) buffer[i] = {i + 1, i + 1, kSystemTimeOf2023, 1, 0};
        return BlockNotificationRead{3, false};
    };
    clock_.SetUnixSeconds(1'700'000'000);
    Run(1);
    EXPECT_EQ(bufferSizes_, std::vector<size_t>{1024});
    ASSERT_EQ(sunk_.size(), 3u);
    EXPECT_EQ(batchSizes_, std::vector<size_t>{3});  // one read, one batch
    EXPECT_EQ(sunk_[2].h1, 3u);
    EXPECT_FALSE(sunk_[0].enriched);
    EXPECT_TRUE(sleeps_.empty());
}

// Two passes of reads that failed at once pause one second each. Reads that waited never pause,
// since the next pass sees why they returned.
TEST_F(PollerTest, AReadThatFailedAtOnceSleepsAndOneThatWaitedDoesNot) {
    reader_ = [](std::vector<_BLOCK_NOTIFICATION>&) { return BlockNotificationRead{0, true}; };
    Run(2);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(2, 1000ms));

    sleeps_.clear();
    reader_ = [](std::vector<_BLOCK_NOTIFICATION>&) { return BlockNotificationRead{0, false}; };
    Run(2);
    EXPECT_TRUE(sleeps_.empty());
}

// The read yields a record, but with no processor nothing is sunk; the buffer of 8 leaves room for
// the record written at index 0.
TEST_F(PollerTest, WithoutAProcessorRecordsReachNoSink) {
    BlockNotificationPoller bare(nullptr, {});
    int checks = 0;
    bare.RunNotificationLoop(8, {.state =
                                     [] {
                                         return NotificationRuntimeState{true, true, true};
                                     },
                                 .read =
                                     [](std::vector<_BLOCK_NOTIFICATION>& buffer) {
                                         buffer[0] = {1, 1, kSystemTimeOf2023, 1, 0};
                                         return BlockNotificationRead{1, false};
                                     },
                                 .sink =
                                     [this](const std::vector<EnrichedNotificationRecord>& batch) {
                                         sunk_.insert(sunk_.end(), batch.begin(), batch.end());
                                     },
                                 .keepRunning = [&checks] { return ++checks <= 2; }});
    EXPECT_TRUE(sunk_.empty());
}

// The stop clears the running flag and ends the pending read, as the driver manager's stop does.
TEST(PollerStopTest, AStopDuringAPendingReadEndsTheLoopOnceWithOneFinishedCall) {
    std::mutex mutex;
    std::condition_variable changed;
    bool readPending = false;
    bool readEnded = false;
    std::atomic<bool> running{true};
    std::atomic<int> finished{0};
    std::atomic<int> reads{0};

    BlockNotificationPoller poller(nullptr, {});
    // The read marks itself pending and blocks until the main thread lets it return.
    std::thread worker([&] {
        poller.RunNotificationLoop(1024, {.state =
                                              [] {
                                                  return NotificationRuntimeState{true, true, true};
                                              },
                                          .read =
                                              [&](std::vector<_BLOCK_NOTIFICATION>&) {
                                                  ++reads;
                                                  std::unique_lock lock(mutex);
                                                  readPending = true;
                                                  changed.notify_all();
                                                  changed.wait(lock, [&] { return readEnded; });
                                                  return BlockNotificationRead{0, false};
                                              },
                                          .keepRunning = [&] { return running.load(); },
                                          .finished = [&] { ++finished; }});
    });
    {
        // Both flags change under the lock, so by the time the read returns, keepRunning already
        // answers false. The check after the read then ends the loop with one read and one
        // finished call.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return readPending; });
        running = false;
        readEnded = true;
        changed.notify_all();
    }
    worker.join();
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(finished.load(), 1);
}

}  // namespace
}  // namespace qvsky::service
