/*
 * Checks the list encoders against fixed bytes and against the 1024-record cap. It also covers how
 * each encoder reacts to a record that does not fit. The blocked-connection list stops there, the
 * log list skips that entry and goes on, and the quarantine list stops within its caller's limit,
 * which is itself held to the payload bound.
 */
#include "contract/list_encoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/testing/golden_payloads.h"

namespace qvsky::agent_contract {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Join;

// Reads the leading little-endian count. The last byte is cast first because a uint8_t promotes to
// int, and shifting a value of 0x80 or more left by 24 would overflow int.
uint32_t CountOf(const Bytes& payload) {
    return payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<uint32_t>(payload[3]) << 24;
}

TEST(ListEncodersTest, GoldenLists) {
    EXPECT_EQ(EncodeBlockedConnectionList({}), Hex("00000000"));
    EXPECT_EQ(
        EncodeBlockedConnectionList({testing_support::SampleBlockedRecord(), testing_support::SampleBlockedRecord()}),
        Join({Hex("02000000"), testing_support::SampleBlockedRecordBytes(),
              testing_support::SampleBlockedRecordBytes()}));
    EXPECT_EQ(EncodeLogEntryList({testing_support::SampleLogEntry()}),
              Join({Hex("01000000"), testing_support::SampleLogEntryBytes()}));
    EXPECT_EQ(EncodeActiveQuarantineList({testing_support::SampleQuarantineRecord()}, 65536),
              Join({Hex("01000000"), testing_support::SampleQuarantineRecordBytes()}));
}

TEST(ListEncodersTest, ListsStopAt1024Records) {
    // A default record takes 40 bytes, so 1024 of them after the count make 4 + 40960 bytes. The
    // other 476 records are dropped.
    const Bytes blocked = EncodeBlockedConnectionList(std::vector<BlockedConnectionRecord>(1500));
    EXPECT_EQ(CountOf(blocked), 1024u);
    EXPECT_EQ(blocked.size(), 4 + 1024 * 40u);
    EXPECT_EQ(CountOf(EncodeLogEntryList(std::vector<LogEntry>(1500))), 1024u);
    // Only the first 1024 entries are looked at: one skipped among them is not made up from later ones.
    std::vector<LogEntry> entries(1025);
    // The 4097-byte message is too long, so entry 0 is skipped. That leaves 1023 entries of 20
    // bytes, and the 1025th entry is never examined.
    entries[0].message = std::string(4097, 'm');
    const Bytes logs = EncodeLogEntryList(entries);
    EXPECT_EQ(CountOf(logs), 1023u);
    EXPECT_EQ(logs.size(), 4 + 1023 * 20u);
    EXPECT_EQ(CountOf(EncodeActiveQuarantineList(std::vector<ActiveQuarantineRecord>(1500), 65536)), 1024u);
}

// 4 texts of 4096 bytes make a record of about 16 KiB: the fourth no longer fits in 64 KiB.
BlockedConnectionRecord LargeBlockedRecord(char fill) {
    BlockedConnectionRecord record;
    for (std::string* text : {&record.address, &record.hostname, &record.reason, &record.countryName}) {
        *text = std::string(4096, fill);
    }
    return record;
}

TEST(ListEncodersTest, BlockedConnectionListStopsAtTheFirstRecordThatDoesNotFit) {
    // Each large record is 40 + 4 * 4096 = 16424 bytes. Three make 4 + 49272 = 49276 bytes, and a
    // fourth would reach 65700, over 65536. Encoding stops there, so the empty fifth record is
    // never written.
    std::vector<BlockedConnectionRecord> records(4, LargeBlockedRecord('a'));
    records.push_back(BlockedConnectionRecord{});  // would fit, but comes after the one that did not
    const Bytes payload = EncodeBlockedConnectionList(records);
    EXPECT_EQ(CountOf(payload), 3u);
    EXPECT_EQ(payload.size(), 4 + 3 * (40 + 4 * 4096u));
}

TEST(ListEncodersTest, LogEntryListSkipsAnEntryThatDoesNotFit) {
    const LogEntry large{.category = std::string(4096, 'c'), .message = std::string(4096, 'm')};
    // Seven entries of 8212 bytes give 4 + 57488 = 57492 bytes. The skipped eighth entry leaves
    // room for the sample entry after it, so the count is 8: seven large entries and the sample.
    std::vector<LogEntry> entries(7, large);  // 7 * 8212 bytes: the eighth would pass 64 KiB
    entries.push_back(large);
    entries.push_back(testing_support::SampleLogEntry());
    const Bytes payload = EncodeLogEntryList(entries);
    EXPECT_EQ(CountOf(payload), 8u);
    EXPECT_EQ(payload.size(), 4 + 7 * 8212u + testing_support::SampleLogEntryBytes().size());
    EXPECT_EQ(Bytes(payload.end() - static_cast<long>(testing_support::SampleLogEntryBytes().size()), payload.end()),
              testing_support::SampleLogEntryBytes());

    LogEntry oversized = testing_support::SampleLogEntry();
    oversized.message = std::string(4097, 'm');
    // Only the oversized entry in the middle is dropped. The samples on both sides stay in order
    // under a count of 3.
    EXPECT_EQ(EncodeLogEntryList({testing_support::SampleLogEntry(), testing_support::SampleLogEntry(), oversized,
                                  testing_support::SampleLogEntry()}),
              Join({Hex("03000000"), testing_support::SampleLogEntryBytes(), testing_support::SampleLogEntryBytes(),
                    testing_support::SampleLogEntryBytes()}));
}

TEST(ListEncodersTest, QuarantineListLimits) {
    const std::vector<ActiveQuarantineRecord> one{testing_support::SampleQuarantineRecord()};
    // With limit 3 not even the count fits, so nothing is written. Limit 4 holds just a zero
    // count.
    EXPECT_TRUE(EncodeActiveQuarantineList(one, 3).empty());
    EXPECT_EQ(EncodeActiveQuarantineList(one, 4), Hex("00000000"));
    const size_t whole = 4 + testing_support::SampleQuarantineRecordBytes().size();
    EXPECT_EQ(CountOf(EncodeActiveQuarantineList(one, whole)), 1u);
    // One byte short of the whole record, the partly written record is cut back and only the zero
    // count remains.
    EXPECT_EQ(EncodeActiveQuarantineList(one, whole - 1), Hex("00000000"));
}

// A record whose texts leave room for the fixed head but not for the closing fields must not be
// written past the limit.
TEST(ListEncodersTest, QuarantineListNeverPassesItsLimit) {
    const ActiveQuarantineRecord empty;  // 24 + 4 * 4 + 17 = 57 bytes
    // Limits run from 45 to 62. From 45, the 24 lead bytes and 17 tail bytes fit after the count,
    // but the 16 bytes of empty text lengths leave too little room for the tail. The record fits
    // only from 4 + 57 = 61 on.
    for (size_t limit = 4 + 41; limit <= 4 + 57 + 1; ++limit) {
        SCOPED_TRACE(limit);
        const Bytes payload = EncodeActiveQuarantineList({empty}, limit);
        EXPECT_LE(payload.size(), limit);
        EXPECT_EQ(CountOf(payload), limit >= 4 + 57 ? 1u : 0u);
    }
    // Nor past the payload bound, whatever limit the caller allows.
    ActiveQuarantineRecord large;
    for (std::string* text : {&large.remoteAddress, &large.reasonCode, &large.reason, &large.source}) {
        *text = std::string(4096, 'q');
    }
    // Eight records of 16441 bytes would be 131528 bytes. The 1 MiB limit is clamped to 65536, so
    // three records (49327 bytes) go in and the fourth, at 65768, is refused.
    EXPECT_LE(EncodeActiveQuarantineList(std::vector<ActiveQuarantineRecord>(8, large), 1 << 20).size(), 65536u);
}

}  // namespace
}  // namespace qvsky::agent_contract
