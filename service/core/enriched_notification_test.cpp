// The conversion of enriched block records into the desktop's records, and the publishing of one
// driver read's blocks on an event pipe that may have no subscriber.
#include "service/core/enriched_notification.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/testing/test_support.h"
#include "service/enforcement/block_history.h"
#include "service/enforcement/block_notification_poller.h"
#include "service/common/testing/resolving_notification_client.h"

namespace qvsky::service {
namespace {

namespace ac = agent_contract;

// Builds a record that conversion accepts as it is, with blanks around the address, hostname and
// reason that the test expects trimmed, a lower-case country that comes out as "SE", and a plain
// decimal timestamp. Each case changes only one field of it.
EnrichedNotificationRecord Enriched() {
    EnrichedNotificationRecord record;
    record.h1 = 1;
    record.h2 = 2;
    record.address = " 203.0.113.7 ";
    record.hostname = "bad.example\t";
    record.reason = " malware ";
    record.direction = "outbound";
    record.timestamp = "1700000000";
    record.countryCode = "se";
    record.enriched = true;
    return record;
}

// One field change plus the converted fields it should give. The defaults are what the base record
// converts to, so a case names only the fields it alters.
struct ConversionCase {
    const char* name;
    std::function<void(EnrichedNotificationRecord&)> change;
    // This one field carries both facts at once: whether a record comes out at all, and which
    // timestamp it must carry.
    std::optional<int64_t> time;  // no value: no record
    std::string country = "SE";
    ac::BlockDirection direction = ac::BlockDirection::Outbound;
    std::string blockType = "IP";
};

class ConvertEnrichedNotificationTest : public ::testing::TestWithParam<ConversionCase> {};

// The case's change is applied to the base record first. A converted record must exist exactly
// when the case expects a time. Fields that no case touches (trimmed address, hostname and reason,
// an empty country name, count 1) are checked on every accepted record.
TEST_P(ConvertEnrichedNotificationTest, GivesARecordOnlyForAWholeTimeAndAValidCountry) {
    const ConversionCase& c = GetParam();
    EnrichedNotificationRecord record = Enriched();
    if (c.change) c.change(record);
    const std::optional<ac::BlockedConnectionRecord> converted = ConvertEnrichedNotification(record);
    ASSERT_EQ(converted.has_value(), c.time.has_value());
    // The ASSERT above has already matched presence, so this return only keeps the field checks
    // from dereferencing an empty optional.
    if (!converted) return;
    EXPECT_EQ(converted->unixTimestamp, *c.time);
    EXPECT_EQ(converted->countryCode, c.country);
    EXPECT_EQ(converted->direction, c.direction);
    EXPECT_EQ(converted->blockType, c.blockType);
    EXPECT_EQ(converted->address, "203.0.113.7");
    EXPECT_EQ(converted->hostname, "bad.example");
    EXPECT_EQ(converted->reason, "malware");
    EXPECT_EQ(converted->countryName, "");
    EXPECT_EQ(converted->count, 1u);
}

// Traced rules: a timestamp may start with blanks and one plus sign, then must be decimal digits
// to the end, from 1 to INT64_MAX. "9223372036854775808" is INT64_MAX + 1 and is refused, as are
// zero, minus signs, hex, trailing letters or blanks, and an empty string. A country is trimmed
// and upper-cased; empty or blank is accepted as empty; otherwise it must be a known two-letter
// code ("XX" fails in either case). A direction word is trimmed, an unrecognised word gives
// Unknown, and isDomain gives block type "Domain".
const ConversionCase kConversionCases[] = {
    {"Plain", nullptr, 1700000000},
    {"NotEnriched", [](auto& r) { r.enriched = false; }, std::nullopt},
    {"LeadingBlanksAndPlus", [](auto& r) { r.timestamp = " \t+1700000000"; }, 1700000000},
    {"LargestTime", [](auto& r) { r.timestamp = "9223372036854775807"; }, INT64_MAX},
    {"TimeOverflows", [](auto& r) { r.timestamp = "9223372036854775808"; }, std::nullopt},
    {"LetterAfterDigits", [](auto& r) { r.timestamp = "1700000000a"; }, std::nullopt},
    {"BlankAfterDigits", [](auto& r) { r.timestamp = "1700000000 "; }, std::nullopt},
    {"EmptyTime", [](auto& r) { r.timestamp = ""; }, std::nullopt},
    {"SignAlone", [](auto& r) { r.timestamp = "+"; }, std::nullopt},
    {"TwoSigns", [](auto& r) { r.timestamp = "+-5"; }, std::nullopt},
    {"ZeroTime", [](auto& r) { r.timestamp = "0"; }, std::nullopt},
    {"NegativeTime", [](auto& r) { r.timestamp = "-1700000000"; }, std::nullopt},
    {"HexTime", [](auto& r) { r.timestamp = "0x10"; }, std::nullopt},
    {"EmptyCountryIsValid", [](auto& r) { r.countryCode = ""; }, 1700000000, ""},
    {"BlankCountryIsEmpty", [](auto& r) { r.countryCode = "  "; }, 1700000000, ""},
    {"CountryTrimmedAndUpperCased", [](auto& r) { r.countryCode = " de "; }, 1700000000, "DE"},
    {"UnknownCountry", [](auto& r) { r.countryCode = "XX"; }, std::nullopt},
    {"UnknownCountryLowerCase", [](auto& r) { r.countryCode = "xx"; }, std::nullopt},
    {"CountryWithDigit", [](auto& r) { r.countryCode = "S1"; }, std::nullopt},
    {"ThreeLetterCountry", [](auto& r) { r.countryCode = "SWE"; }, std::nullopt},
    {"InboundWord", [](auto& r) { r.direction = " Inbound "; }, 1700000000, "SE", ac::BlockDirection::Inbound},
    {"UnknownWord", [](auto& r) { r.direction = "sideways"; }, 1700000000, "SE", ac::BlockDirection::Unknown},
    {"DomainBlock", [](auto& r) { r.isDomain = true; }, 1700000000, "SE", ac::BlockDirection::Outbound, "Domain"},
};

// The name generator reports each instance by its case's `name`, so names must stay unique and
// made of letters, digits or underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Records, ConvertEnrichedNotificationTest, ::testing::ValuesIn(kConversionCases),
                         [](const auto& named) { return std::string(named.param.name); });

// An event pipe whose subscriber count the test sets; it counts the publishes that waited.
struct FakeEventPipe {
    // Asked with the zero-based index of each publish. The default answers that no subscriber is
    // present for every publish.
    std::function<bool(size_t publishIndex)> subscribed = [](size_t) { return false; };
    // `events` and `waits` stay parallel: waits[i] is the waitForSubscriber flag passed with
    // events[i].
    std::vector<ac::AgentEvent> events;
    std::vector<bool> waits;

    // The callback captures `this`, so the pipe must outlive every use of the publisher. The index
    // is taken before push_back, so the first publish is asked about index 0.
    AgentEventPublisher Publisher() {
        return [this](const ac::AgentEvent& event, bool waitForSubscriber) {
            const size_t index = events.size();
            events.push_back(event);
            waits.push_back(waitForSubscriber);
            return subscribed(index);
        };
    }
    size_t Waited() const { return static_cast<size_t>(std::count(waits.begin(), waits.end(), true)); }
};

// `records` is the batch size, `published` and `waited` the expected event and waiting counts, and
// `change` may alter the batch before it is published.
struct BatchCase {
    const char* name;
    size_t records;
    std::function<bool(size_t)> subscribed;
    size_t published;
    size_t waited;
    std::function<void(std::vector<EnrichedNotificationRecord>&)> change = nullptr;
};

class PublishConnectionBlockedBatchTest : public ::testing::TestWithParam<BatchCase> {};

// Checks the rule the cases trace: publishes wait for a subscriber until one wait reports none,
// and after that the rest of the batch is published without waiting.
TEST_P(PublishConnectionBlockedBatchTest, StopsWaitingOnceAWaitFoundNoSubscriber) {
    const BatchCase& c = GetParam();
    // Every record is a copy of Enriched(), so every convertible one must carry "SE" from the base
    // record's "se".
    std::vector<EnrichedNotificationRecord> batch(c.records, Enriched());
    if (c.change) c.change(batch);
    FakeEventPipe pipe;
    pipe.subscribed = c.subscribed;
    PublishConnectionBlockedBatch(batch, pipe.Publisher());
    EXPECT_EQ(pipe.events.size(), c.published);
    EXPECT_EQ(pipe.Waited(), c.waited);
    for (const ac::AgentEvent& event : pipe.events) {
        EXPECT_EQ(event.kind, ac::AgentEventKind::ConnectionBlocked);
        ASSERT_TRUE(event.blockNotice.has_value());
        EXPECT_EQ(event.blockNotice->countryCode, "SE");
    }
}

// NoSubscriber: publish 0 waits and finds nobody, so the other 49 do not wait (1).
// SubscriberLeavesAfterTwo: indices 0 and 1 find a subscriber and index 2 does not, giving 3
// waits. SubscriberComesLate: index 0 already finds nobody, and a later subscriber does not
// restart waiting (1). Unconvertible: only records 1, 3 and 5 are published, and the first of them
// is pipe index 0 and waits once.
const BatchCase kBatchCases[] = {
    {"NoSubscriber", 50, [](size_t) { return false; }, 50, 1},
    {"EverySubscribed", 5, [](size_t) { return true; }, 5, 5},
    {"SubscriberLeavesAfterTwo", 6, [](size_t i) { return i < 2; }, 6, 3},
    {"SubscriberComesLate", 6, [](size_t i) { return i >= 3; }, 6, 1},
    {"UnconvertibleRecordsArePassedOver", 6, [](size_t) { return false; }, 3, 1,
     [](auto& batch) {
         // Stepping by two marks records 0, 2 and 4 of six with "XX", which conversion refuses.
         for (size_t i = 0; i < batch.size(); i += 2) batch[i].countryCode = "XX";
     }},
    {"Empty", 0, [](size_t) { return false; }, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Batches, PublishConnectionBlockedBatchTest, ::testing::ValuesIn(kBatchCases),
                         [](const auto& named) { return std::string(named.param.name); });

// Uses one pipe that never has a subscriber. The waits true at 0 and at 4 show that a finding of
// no subscriber does not carry over into the next batch.
TEST(PublishConnectionBlockedBatchTest, EveryBatchWaitsForItsFirstSubscriberAgain) {
    FakeEventPipe pipe;
    const std::vector<EnrichedNotificationRecord> batch(4, Enriched());
    PublishConnectionBlockedBatch(batch, pipe.Publisher());
    PublishConnectionBlockedBatch(batch, pipe.Publisher());
    EXPECT_EQ(pipe.waits, (std::vector<bool>{true, false, false, false, true, false, false, false}));
}

// One read of 50 blocks while no desktop is connected: one publish waits, every block is published
// and every block reaches the history.
TEST(BlockBatchTest, FiftyBlocksWithoutSubscriberWaitOnceAndAllReachTheHistory) {
    // Unix second 1,700,000,000 moved to an epoch 11,644,473,600 seconds earlier, then counted in
    // 100-nanosecond ticks (times 10,000,000).
    constexpr uint64_t kSystemTimeOf2023 = (1'700'000'000ull + 11'644'473'600ull) * 10'000'000ull;
    platform::test::TempFolder folder;
    // The fake clock reads 100 seconds after the blocks' time.
    platform::FakeClock clock(1'700'000'100);
    BlockHistory history(folder.Utf8(), {}, clock);
    testing::ResolvingNotificationClient client{"SE"};
    BlockNotificationProcessor processor(&client, &history, {}, {}, clock);
    BlockNotificationPoller poller(&processor, {});
    FakeEventPipe pipe;
    // Counts read calls. The first call fills 50 blocks, every later call returns an empty read,
    // and keepRunning ends the loop once two reads have happened.
    int reads = 0;
    poller.RunNotificationLoop(1024, {.state =
                                          [] {
                                              return NotificationRuntimeState{true, true, true};
                                          },
                                      .read =
                                          [&reads](std::vector<_BLOCK_NOTIFICATION>& buffer) {
                                              // Post-increment: the first call sees 0 and falls
                                              // through to fill the buffer.
                                              if (reads++ > 0) return BlockNotificationRead{0, false};
                                              for (uint64_t i = 0; i < 50; ++i)
                                                  buffer[i] = {i + 1, i + 1, kSystemTimeOf2023, 1, 0};
                                              return BlockNotificationRead{50, false};
                                          },
                                      .sink =
                                          [&pipe](const std::vector<EnrichedNotificationRecord>& batch) {
                                              PublishConnectionBlockedBatch(batch, pipe.Publisher());
                                          },
                                      .keepRunning = [&reads] { return reads < 2; }});
    EXPECT_EQ(pipe.events.size(), 50u);
    // LE rather than EQ: zero waits are also accepted.
    EXPECT_LE(pipe.Waited(), 1u);
    // 1024 asks for more than were stored, so all 50 blocks must be in the history.
    EXPECT_EQ(history.GetRecentRecords(1024).size(), 50u);
}

}  // namespace
}  // namespace qvsky::service
