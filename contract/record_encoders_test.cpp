/*
 * Checks the record and event encoders against golden byte sequences and against their size
 * bounds. Single status fields are inspected at fixed offsets, which rely on the layout: 16 enum
 * bytes, 8 flag bytes, 12 count bytes, 24 time bytes, 6 pause bytes, then the texts. The appending
 * encoders are handed a non-empty sequence to show that they append after what is already there.
 */
#include "contract/record_encoders.h"

#include <gtest/gtest.h>

#include <string>

#include "contract/event_builders.h"
#include "contract/testing/golden_payloads.h"

namespace qvsky::agent_contract {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Join;
using testing_support::Text;

TEST(RecordEncodersTest, DefaultStatusIs86Bytes) {
    EXPECT_EQ(EncodeAgentStatus(AgentStatus{}), testing_support::DefaultStatusBytes());
    // 86 = 16 + 8 + 12 + 24 + 6 fixed bytes, plus five 4-byte length prefixes for the empty texts.
    EXPECT_EQ(testing_support::DefaultStatusBytes().size(), 86u);
}

TEST(RecordEncodersTest, GoldenRecords) {
    EXPECT_EQ(EncodeAgentStatus(testing_support::SampleStatus()), testing_support::SampleStatusBytes());
    EXPECT_EQ(EncodeAgentConfiguration(testing_support::SampleConfiguration()),
              testing_support::SampleConfigurationBytes());
    EXPECT_EQ(EncodeStatisticsSnapshot(testing_support::SampleStatistics(), 16),
              testing_support::SampleStatisticsBytes());

    // The leading byte shows that the encoder appends rather than replacing the sequence.
    Bytes sequence = Hex("AA");
    ASSERT_TRUE(EncodeBlockedConnectionRecord(sequence, testing_support::SampleBlockedRecord(), 65536));
    EXPECT_EQ(sequence, Join({Hex("AA"), testing_support::SampleBlockedRecordBytes()}));

    sequence = Hex("BB");
    ASSERT_TRUE(EncodeLogEntry(sequence, testing_support::SampleLogEntry()));
    EXPECT_EQ(sequence, Join({Hex("BB"), testing_support::SampleLogEntryBytes()}));
}

TEST(RecordEncodersTest, ConfigurationIsNormalisedBeforeWriting) {
    // These padded, mixed-case and negative inputs are expected to encode exactly like the sample,
    // so normalisation must map each of them to the sample's value.
    AgentConfiguration configuration = testing_support::SampleConfiguration();
    configuration.clientCredential = " key\t";
    configuration.languageCode = "  SV-fi";
    configuration.localProtectionPausedUntilUnixSeconds = -7;
    EXPECT_EQ(EncodeAgentConfiguration(configuration), testing_support::SampleConfigurationBytes());
}

TEST(RecordEncodersTest, CredentialAtTheTextBound) {
    AgentConfiguration configuration;
    configuration.clientCredential = std::string(4096, 'c');
    // The sum is a length prefix plus the credential, two flags, a 4-byte prefix with a 5-byte
    // language code, one flag and the 8-byte pause time.
    EXPECT_EQ(EncodeAgentConfiguration(configuration).size(), 4 + 4096 + 1 + 1 + 4 + 5 + 1 + 8u);
    // One character past 4096 empties the result.
    configuration.clientCredential.push_back('c');
    EXPECT_TRUE(EncodeAgentConfiguration(configuration).empty());
    // Blanks around an over-long credential are trimmed first, so it fits again.
    configuration.clientCredential = " " + std::string(4096, 'c') + " ";
    EXPECT_FALSE(EncodeAgentConfiguration(configuration).empty());
}

TEST(RecordEncodersTest, StatusTakesOnlyTheIdentityStateFromNormalisation) {
    AgentStatus status = testing_support::SampleStatus();
    status.deviceIdentityState = DeviceIdentityState::None;  // "ab" makes it Present on the wire
    EXPECT_EQ(EncodeAgentStatus(status), testing_support::SampleStatusBytes());

    status = AgentStatus{};
    status.deviceIdentityState = DeviceIdentityState::ComputeFailed;  // kept while the identity is empty
    status.statusText = " Protected ";                                // written as given, blanks and all
    status.lastUpdateCheckAtUnixSeconds = -5;                         // and so are times normalisation would clear
    status.lastSuccessfulUpdateCheckAtUnixSeconds = 7;
    const Bytes bytes = EncodeAgentStatus(status);
    // Bytes 12 to 16 hold the identity state, the fourth enum, little-endian.
    EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 16), Hex("02000000"));
    // Bytes 44 to 60 hold the last-update-check and last-successful-check times; -5 shows as FB
    // followed by seven FF bytes.
    EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.begin() + 60), Hex("FBFFFFFFFFFFFFFF 0700000000000000"));
    // Bytes 66 to 81 hold the first text: the prefix 0x0B = 11, then its eleven characters.
    EXPECT_EQ(Bytes(bytes.begin() + 66, bytes.begin() + 81), Join({Hex("0B000000"), Text(" Protected ")}));
}

TEST(RecordEncodersTest, DisallowedPauseWritesNoMaximumAndNoIndefinitePause) {
    AgentStatus status;
    status.protectionPauseAllowed = false;
    status.protectionPauseMaxSeconds = 3600;
    status.protectionPauseIndefiniteAllowed = true;
    const Bytes bytes = EncodeAgentStatus(status);
    ASSERT_EQ(bytes.size(), 86u);
    // Bytes 60 to 66 are the pause flag, the maximum and the indefinite flag, all zero despite the
    // fields that were set.
    EXPECT_EQ(Bytes(bytes.begin() + 60, bytes.begin() + 66), Hex("00 00000000 00"));
}

TEST(RecordEncodersTest, OversizedTextsEncodeToNothing) {
    AgentStatus status;
    status.availableUpdateVersion = std::string(4097, 'v');
    EXPECT_TRUE(EncodeAgentStatus(status).empty());
    status.availableUpdateVersion = std::string(4096, 'v');
    // At the bound, the text adds exactly its length to the 86-byte base.
    EXPECT_EQ(EncodeAgentStatus(status).size(), 86u + 4096);

    // The limit is one byte below the 16 bytes the snapshot needs.
    EXPECT_TRUE(EncodeStatisticsSnapshot(testing_support::SampleStatistics(), 15).empty());

    Bytes sequence;
    BlockedConnectionRecord record = testing_support::SampleBlockedRecord();
    record.reason = std::string(4097, 'r');
    // A text over the bound fails even with ample room left.
    EXPECT_FALSE(EncodeBlockedConnectionRecord(sequence, record, 65536));
}

// Every byte of a record must fit its limit: the fixed head, each text, and the closing count.
TEST(RecordEncodersTest, BlockedConnectionRecordKeepsItsLimit) {
    const size_t size = testing_support::SampleBlockedRecordBytes().size();
    // Runs every limit up to one past the exact size. Success comes only from the exact size
    // upward, and the sequence never grows past the limit, even when a failed call leaves a
    // partial write behind.
    for (size_t limit = 0; limit <= size + 1; ++limit) {
        SCOPED_TRACE(limit);
        Bytes sequence;
        const bool written = EncodeBlockedConnectionRecord(sequence, testing_support::SampleBlockedRecord(), limit);
        EXPECT_EQ(written, limit >= size);
        EXPECT_LE(sequence.size(), limit);
    }
}

TEST(RecordEncodersTest, GoldenEvents) {
    // Each event head is kind, section mask and message length, 4 bytes each; here the kind is 8,
    // with no sections and an empty message.
    const Bytes stopping = Hex("08000000 00000000 00000000");
    EXPECT_EQ(EncodeAgentEvent(MakeServiceStoppingEvent()), stopping);

    // Mask 1 marks the block notice, appended without a length frame.
    EXPECT_EQ(EncodeAgentEvent(MakeConnectionBlockedEvent(testing_support::SampleBlockedRecord())),
              Join({Hex("07000000 01000000 00000000"), testing_support::SampleBlockedRecordBytes()}));

    // Mask 0x20 marks the log entry.
    EXPECT_EQ(EncodeAgentEvent(MakeLogEntryAddedEvent(testing_support::SampleLogEntry())),
              Join({Hex("09000000 20000000 00000000"), testing_support::SampleLogEntryBytes()}));

    // Mask 2 marks the status, framed by its length 0x56 = 86.
    EXPECT_EQ(EncodeAgentEvent(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{})),
              Join({Hex("00000000 02000000 00000000"), Hex("56000000"), testing_support::DefaultStatusBytes()}));

    // The 17-character message gives the length 0x11.
    EXPECT_EQ(EncodeAgentEvent(MakeStatusMessageEvent(AgentEventKind::ProtectionStateChanged, "Protection paused",
                                                      AgentStatus{}, std::nullopt)),
              Join({Hex("01000000 02000000 11000000"), Text("Protection paused"), Hex("56000000"),
                    testing_support::DefaultStatusBytes()}));

    // Sections follow in wire order (status, configuration, statistics), whatever the builder's order.
    EXPECT_EQ(EncodeAgentEvent(MakeSettingsUpdatedEvent(testing_support::SampleConfiguration(), AgentStatus{},
                                                        testing_support::SampleStatistics())),
              Join({Hex("03000000 16000000 00000000"), Hex("56000000"), testing_support::DefaultStatusBytes(),
                    Hex("1B000000"), testing_support::SampleConfigurationBytes(), Hex("10000000"),
                    testing_support::SampleStatisticsBytes()}));

    EXPECT_EQ(EncodeAgentEvent(testing_support::SampleEvent()), testing_support::SampleEventBytes());
}

TEST(RecordEncodersTest, EventsMissingTheirRequiredSectionEncodeToNothing) {
    AgentEvent event;
    // A present log entry does not stand in for the missing block notice.
    event.kind = AgentEventKind::ConnectionBlocked;
    event.logEntry = testing_support::SampleLogEntry();
    EXPECT_TRUE(EncodeAgentEvent(event).empty());
    // The reverse also fails: a block notice does not satisfy LogEntryAdded, and reset removes the
    // earlier entry.
    event.kind = AgentEventKind::LogEntryAdded;
    event.logEntry.reset();
    event.blockNotice = testing_support::SampleBlockedRecord();
    EXPECT_TRUE(EncodeAgentEvent(event).empty());
}

TEST(RecordEncodersTest, EventFailsWhenANestedRecordFails) {
    AgentEvent event = MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{});
    // A 4097-character text empties the nested status, which fails the whole event.
    event.status->statusText = std::string(4097, 's');
    EXPECT_TRUE(EncodeAgentEvent(event).empty());

    event = MakeSettingsUpdatedEvent(AgentConfiguration{}, AgentStatus{}, std::nullopt);
    // The configuration fails the event the same way, through its credential bound.
    event.configuration->clientCredential = std::string(4097, 'c');
    EXPECT_TRUE(EncodeAgentEvent(event).empty());
}

}  // namespace
}  // namespace qvsky::agent_contract
