/*
 * Checks the list decoders against fixed bytes and against the list encoders. An empty list, the
 * sample records, untrimmed texts, lists of 1024 varied records and texts of 4096 bytes must all
 * come back unchanged.
 */
#include "contract/list_decoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/list_encoders.h"
#include "contract/testing/golden_payloads.h"

namespace qvsky::agent_contract {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Join;

TEST(ListDecodersTest, CountZeroIsAnEmptyList) {
    // Each output starts with two records, so the test shows that a successful decode replaces the
    // list instead of appending to it.
    std::vector<BlockedConnectionRecord> blocked(2);
    ASSERT_TRUE(DecodeBlockedConnectionList(Hex("00000000"), blocked));
    EXPECT_TRUE(blocked.empty());
    std::vector<LogEntry> entries(2);
    ASSERT_TRUE(DecodeLogEntryList(Hex("00000000"), entries));
    EXPECT_TRUE(entries.empty());
    std::vector<ActiveQuarantineRecord> quarantines(2);
    ASSERT_TRUE(DecodeActiveQuarantineList(Hex("00000000"), quarantines));
    EXPECT_TRUE(quarantines.empty());
}

TEST(ListDecodersTest, GoldenLists) {
    std::vector<BlockedConnectionRecord> blocked;
    // A count of 2 is followed by two copies of the sample record, and the decoder has to consume
    // every byte of both.
    ASSERT_TRUE(DecodeBlockedConnectionList(Join({Hex("02000000"), testing_support::SampleBlockedRecordBytes(),
                                                  testing_support::SampleBlockedRecordBytes()}),
                                            blocked));
    EXPECT_EQ(blocked, std::vector<BlockedConnectionRecord>(2, testing_support::SampleBlockedRecord()));

    std::vector<LogEntry> entries;
    ASSERT_TRUE(DecodeLogEntryList(Join({Hex("01000000"), testing_support::SampleLogEntryBytes()}), entries));
    EXPECT_EQ(entries, std::vector<LogEntry>{testing_support::SampleLogEntry()});

    std::vector<ActiveQuarantineRecord> quarantines;
    ASSERT_TRUE(DecodeActiveQuarantineList(Join({Hex("01000000"), testing_support::SampleQuarantineRecordBytes()}),
                                           quarantines));
    EXPECT_EQ(quarantines, std::vector<ActiveQuarantineRecord>{testing_support::SampleQuarantineRecord()});
}

// Readers keep what they read: the desktop normalises records itself.
TEST(ListDecodersTest, RecordsAreTakenAsRead) {
    BlockedConnectionRecord record = testing_support::SampleBlockedRecord();
    // Surrounding blanks and a filled country name must cross unchanged, since trimming is left to
    // NormalizeBlockedConnectionRecord.
    record.address = " bad.example ";
    record.countryName = "Sweden";
    std::vector<BlockedConnectionRecord> blocked;
    ASSERT_TRUE(DecodeBlockedConnectionList(EncodeBlockedConnectionList({record}), blocked));
    EXPECT_EQ(blocked, std::vector<BlockedConnectionRecord>{record});
}

TEST(ListDecodersTest, RoundTripsOf1024Records) {
    std::vector<BlockedConnectionRecord> blocked;
    std::vector<LogEntry> entries;
    std::vector<ActiveQuarantineRecord> quarantines;
    // 1024 is the largest count a decoder accepts. Every field varies with i, so records that were
    // reordered, mixed or shifted by one would not compare equal.
    for (uint32_t i = 0; i < 1024; ++i) {
        const std::string n = std::to_string(i);
        blocked.push_back({.unixTimestamp = 1700000000 + i,
                           .direction = static_cast<BlockDirection>(i % 3),
                           .address = "10.0." + n,
                           .hostname = i % 2 ? "h" + n : "",
                           .reason = "r",
                           .countryCode = "SE",
                           .countryName = "",
                           .blockType = "IP",
                           .count = i});
        entries.push_back({.severity = static_cast<LogSeverity>(i % 3),
                           .unixTimestamp = -static_cast<int64_t>(i),
                           .category = "Debug",
                           .message = "line " + n});
        quarantines.push_back({.quarantinedAtUnixSeconds = i,
                               .expiresAtUnixSeconds = i + 1800,
                               .lastFailureAtUnixSeconds = -1,
                               .remoteAddress = n,
                               .reasonCode = "",
                               .reason = "",
                               .source = "",
                               .observedFailureCount = i,
                               .failureThreshold = 10,
                               .ruleId = UINT64_MAX - i,
                               .enforcementApplied = i % 2 == 0});
    }
    std::vector<BlockedConnectionRecord> decodedBlocked;
    ASSERT_TRUE(DecodeBlockedConnectionList(EncodeBlockedConnectionList(blocked), decodedBlocked));
    EXPECT_EQ(decodedBlocked, blocked);
    std::vector<LogEntry> decodedEntries;
    ASSERT_TRUE(DecodeLogEntryList(EncodeLogEntryList(entries), decodedEntries));
    EXPECT_EQ(decodedEntries, entries);
    std::vector<ActiveQuarantineRecord> decodedQuarantines;
    // 65536 is the highest limit that changes anything, because the encoder clamps any larger
    // limit to the payload bound.
    ASSERT_TRUE(DecodeActiveQuarantineList(EncodeActiveQuarantineList(quarantines, 65536), decodedQuarantines));
    EXPECT_EQ(decodedQuarantines, quarantines);
}

TEST(ListDecodersTest, RoundTripsWithTextsAtTheBound) {
    BlockedConnectionRecord blocked = testing_support::SampleBlockedRecord();
    char fill = 'a';
    // The six texts get 4096 bytes of different letters, a to f, so a text written into the wrong
    // field would fail the comparison. Two such records take 2 * (40 + 6 * 4096) = 49232 bytes,
    // which is under 65536.
    for (std::string* text : {&blocked.address, &blocked.hostname, &blocked.reason, &blocked.countryCode,
                              &blocked.countryName, &blocked.blockType}) {
        *text = std::string(4096, fill++);
    }
    std::vector<BlockedConnectionRecord> decodedBlocked;
    ASSERT_TRUE(DecodeBlockedConnectionList(EncodeBlockedConnectionList({blocked, blocked}), decodedBlocked));
    EXPECT_EQ(decodedBlocked, std::vector<BlockedConnectionRecord>(2, blocked));

    const LogEntry entry{
        .severity = LogSeverity::Error, .category = std::string(4096, 'c'), .message = std::string(4096, 'm')};
    std::vector<LogEntry> decodedEntries;
    // Two entries with 4096-byte texts take 2 * (20 + 8192) = 16424 bytes.
    ASSERT_TRUE(DecodeLogEntryList(EncodeLogEntryList({entry, entry}), decodedEntries));
    EXPECT_EQ(decodedEntries, std::vector<LogEntry>(2, entry));

    ActiveQuarantineRecord quarantine = testing_support::SampleQuarantineRecord();
    for (std::string* text :
         {&quarantine.remoteAddress, &quarantine.reasonCode, &quarantine.reason, &quarantine.source}) {
        *text = std::string(4096, fill++);
    }
    std::vector<ActiveQuarantineRecord> decodedQuarantines;
    ASSERT_TRUE(DecodeActiveQuarantineList(EncodeActiveQuarantineList({quarantine}, 65536), decodedQuarantines));
    EXPECT_EQ(decodedQuarantines, std::vector<ActiveQuarantineRecord>{quarantine});
}

}  // namespace
}  // namespace qvsky::agent_contract
