/*
 * Tests the record decoders against golden payloads, round trips with texts at the bound, the
 * clamping and normalisation of decoded fields, and a table of malformed payloads. Each malformed
 * payload must be refused with the output left as it was. The table's payloads are small byte
 * edits of known-good bases, and BasesDecode checks those bases separately, so each case fails
 * only because of its edit. Offsets in the edits follow the wire layout: for a status, four u32
 * states at 0 to 15, eight flags at 16 to 23, then counts, times and texts.
 */
#include "contract/record_decoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/list_decoders.h"
#include "contract/record_encoders.h"
#include "contract/testing/golden_payloads.h"

namespace qvsky::agent_contract {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Join;
using testing_support::LongText;
using testing_support::Text;

// at throws for an offset past the end, so a wrong offset shows up as a test error rather than a
// stray write.
Bytes With(Bytes bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

// Drops the last count bytes, used to build truncated payloads.
Bytes Cut(Bytes bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

// Concatenates times copies of a record, used to build lists with many records.
Bytes Repeat(const Bytes& record, size_t times) {
    Bytes all;
    for (size_t i = 0; i < times; ++i) all.insert(all.end(), record.begin(), record.end());
    return all;
}

// Each golden payload must decode to exactly its sample, and DefaultStatusBytes to a
// default-constructed status.
TEST(RecordDecodersTest, GoldenRecords) {
    AgentStatus status;
    ASSERT_TRUE(DecodeAgentStatus(testing_support::SampleStatusBytes(), status));
    EXPECT_EQ(status, testing_support::SampleStatus());
    ASSERT_TRUE(DecodeAgentStatus(testing_support::DefaultStatusBytes(), status));
    EXPECT_EQ(status, AgentStatus{});

    AgentConfiguration configuration;
    ASSERT_TRUE(DecodeAgentConfiguration(testing_support::SampleConfigurationBytes(), configuration));
    EXPECT_EQ(configuration, testing_support::SampleConfiguration());

    StatisticsSnapshot statistics;
    ASSERT_TRUE(DecodeStatisticsSnapshot(testing_support::SampleStatisticsBytes(), statistics));
    EXPECT_EQ(statistics, testing_support::SampleStatistics());

    DesktopDisplayPreferences preferences;
    // The length 5 covers " SV-x". The test expects the language normalised to sv_SE and the flag
    // 00 read as false.
    ASSERT_TRUE(DecodeDesktopDisplayPreferences(Join({Hex("05000000"), Text(" SV-x"), Hex("00")}), preferences));
    EXPECT_EQ(preferences, (DesktopDisplayPreferences{.languageCode = "sv_SE", .showBlockNotifications = false}));

    AgentEvent event;
    ASSERT_TRUE(DecodeAgentEvent(testing_support::SampleEventBytes(), event));
    EXPECT_EQ(event, testing_support::SampleEvent());

    bool flag = false;
    ASSERT_TRUE(DecodePayloadBool(Hex("01"), flag));
    EXPECT_TRUE(flag);
}

// Puts every status field at an extreme: the top in-range enumerations, maximum counts and times,
// and all five texts at 4096 bytes, each of a distinct letter.
AgentStatus LargeStatus() {
    AgentStatus status = testing_support::SampleStatus();
    status.protectionState = ProtectionState::Degraded;
    status.updateState = UpdateState::Failed;
    status.activeQuarantineCount = UINT32_MAX;
    status.protectionPausedUntilUnixSeconds = INT64_MAX;
    status.lastUpdateCheckAtUnixSeconds = INT64_MAX;
    // INT64_MAX - 1 keeps the last successful check no later than the last check, which
    // StatusIsNormalised shows would otherwise be cleared.
    status.lastSuccessfulUpdateCheckAtUnixSeconds = INT64_MAX - 1;
    status.protectionPauseMaxSeconds = UINT32_MAX;
    status.protectionPauseIndefiniteAllowed = true;
    char fill = 'a';
    for (std::string* text : {&status.statusText, &status.platformAgentName, &status.agentVersion,
                              &status.deviceIdentity, &status.availableUpdateVersion}) {
        *text = std::string(4096, fill++);
    }
    return status;
}

// Sets every section, with every text at 4096 bytes, so nearly every field is at its largest.
AgentEvent LargeEvent() {
    AgentEvent event;
    event.kind = AgentEventKind::ConnectionBlocked;
    event.message = std::string(4096, 'm');
    event.status = LargeStatus();
    event.configuration = testing_support::SampleConfiguration();
    event.configuration->clientCredential = std::string(4096, 'k');
    // INT64_MIN and UINT64_MAX check that both 8-byte fields keep all their bits.
    event.statistics = StatisticsSnapshot{.knownThreatCount = UINT64_MAX, .fetchedAtUnixSeconds = INT64_MIN};
    BlockedConnectionRecord notice = testing_support::SampleBlockedRecord();
    char fill = 'n';
    for (std::string* text : {&notice.address, &notice.hostname, &notice.reason, &notice.countryCode,
                              &notice.countryName, &notice.blockType}) {
        *text = std::string(4096, fill++);
    }
    notice.count = UINT32_MAX;
    event.blockNotice = notice;
    event.logEntry = LogEntry{.severity = LogSeverity::Error,
                              .unixTimestamp = INT64_MIN,
                              .category = std::string(4096, 'c'),
                              .message = std::string(4096, 'l')};
    return event;
}

// Every text of every section at the text bound still fits one payload, and comes back whole.
TEST(RecordDecodersTest, RoundTripsWithTextsAtTheBound) {
    const AgentStatus status = LargeStatus();
    AgentStatus decodedStatus;
    ASSERT_TRUE(DecodeAgentStatus(EncodeAgentStatus(status), decodedStatus));
    EXPECT_EQ(decodedStatus, status);

    AgentConfiguration configuration = testing_support::SampleConfiguration();
    // A 4096-byte credential checks that the text bound also holds for the configuration.
    configuration.clientCredential = std::string(4096, 'k');
    AgentConfiguration decodedConfiguration;
    ASSERT_TRUE(DecodeAgentConfiguration(EncodeAgentConfiguration(configuration), decodedConfiguration));
    EXPECT_EQ(decodedConfiguration, configuration);

    const AgentEvent event = LargeEvent();
    const Bytes payload = EncodeAgentEvent(event);
    // 61650 = 4108 (kind, mask and message) + 20570 (status block) + 4124 (configuration block) +
    // 20 (statistics block) + 24616 (block notice) + 8212 (log entry). This stays below the 65536
    // bound.
    EXPECT_EQ(payload.size(), 61650u);
    AgentEvent decodedEvent;
    ASSERT_TRUE(DecodeAgentEvent(payload, decodedEvent));
    EXPECT_EQ(decodedEvent, event);

    // Kinds that require no section round-trip with none present.
    for (AgentEventKind kind : {AgentEventKind::StatusUpdated, AgentEventKind::ServiceStopping}) {
        AgentEvent bare;
        bare.kind = kind;
        ASSERT_TRUE(DecodeAgentEvent(EncodeAgentEvent(bare), decodedEvent));
        EXPECT_EQ(decodedEvent, bare);
    }
}

TEST(RecordDecodersTest, StatusEnumerationsOutOfRangeReadAsZero) {
    const Bytes status = testing_support::DefaultStatusBytes();
    AgentStatus decoded;
    // Protection 9 at offset 0, sync 4 at offset 4 and identity 3 at offset 12 each lie outside
    // their ranges and read as 0.
    ASSERT_TRUE(DecodeAgentStatus(With(With(With(status, 0, 9), 4, 4), 12, 3), decoded));
    EXPECT_EQ(decoded.protectionState, ProtectionState::Unknown);
    EXPECT_EQ(decoded.syncState, SyncState::Idle);
    EXPECT_EQ(decoded.deviceIdentityState, DeviceIdentityState::None);

    // The top of each range survives: protection 6, sync 3 and update 6.
    ASSERT_TRUE(DecodeAgentStatus(With(With(With(status, 0, 6), 4, 3), 8, 6), decoded));
    EXPECT_EQ(decoded.protectionState, ProtectionState::Paused);
    EXPECT_EQ(decoded.syncState, SyncState::Failed);
    EXPECT_EQ(decoded.updateState, UpdateState::Failed);

    // An out-of-range value in a high byte is out of range too.
    ASSERT_TRUE(DecodeAgentStatus(With(status, 3, 1), decoded));
    EXPECT_EQ(decoded.protectionState, ProtectionState::Unknown);
}

TEST(RecordDecodersTest, StatusIsNormalised) {
    AgentStatus decoded;
    // Last successful check (offset 52) later than the last check (offset 44): cleared.
    ASSERT_TRUE(DecodeAgentStatus(With(testing_support::DefaultStatusBytes(), 52, 1), decoded));
    EXPECT_EQ(decoded.lastSuccessfulUpdateCheckAtUnixSeconds, 0);

    // Pausing not allowed: maximum and indefinite cleared whatever the bytes said.
    ASSERT_TRUE(DecodeAgentStatus(With(testing_support::DefaultStatusBytes(), 60, 0), decoded));
    EXPECT_EQ(decoded.protectionPauseMaxSeconds, 0u);
    EXPECT_FALSE(decoded.protectionPauseIndefiniteAllowed);

    // Identity state 2 survives while the identity is empty and becomes 1 with one.
    ASSERT_TRUE(DecodeAgentStatus(With(testing_support::DefaultStatusBytes(), 12, 2), decoded));
    EXPECT_EQ(decoded.deviceIdentityState, DeviceIdentityState::ComputeFailed);
    ASSERT_TRUE(DecodeAgentStatus(With(testing_support::SampleStatusBytes(), 12, 2), decoded));
    EXPECT_EQ(decoded.deviceIdentityState, DeviceIdentityState::Present);

    // Texts come back trimmed.
    Bytes padded = Cut(testing_support::DefaultStatusBytes(), 20);
    // 0B000000 is length 11, the size of " Protected " with its two spaces.
    padded = Join({padded, Hex("0B000000"), Text(" Protected "), Hex("00000000 00000000 00000000 00000000")});
    ASSERT_TRUE(DecodeAgentStatus(padded, decoded));
    EXPECT_EQ(decoded.statusText, "Protected");
}

TEST(RecordDecodersTest, EventKindsOutOfRangeReadAsStatusUpdated) {
    AgentEvent decoded;
    // Each payload is a 12-byte header: kind, an empty mask and an empty message. 0x2A is 42, past
    // the last kind 9.
    ASSERT_TRUE(DecodeAgentEvent(Hex("2A000000 00000000 00000000"), decoded));
    EXPECT_EQ(decoded.kind, AgentEventKind::StatusUpdated);
    // Kind 2 lies inside 1 to 9 and keeps its value.
    ASSERT_TRUE(DecodeAgentEvent(Hex("02000000 00000000 00000000"), decoded));
    EXPECT_EQ(static_cast<uint32_t>(decoded.kind), 2u);
    // A kind that reads as StatusUpdated carries no required section.
    ASSERT_TRUE(DecodeAgentEvent(Hex("07000001 00000000 00000000"), decoded));
    EXPECT_EQ(decoded.kind, AgentEventKind::StatusUpdated);
}

TEST(RecordDecodersTest, InlineRecordEnumerationsOutOfRangeReadAsZero) {
    AgentEvent decoded;
    // Block notice direction at offset 12 + 8, log entry severity right after the notice.
    const size_t notice = 12 + 8;
    const size_t entry = 12 + testing_support::SampleBlockedRecordBytes().size();
    // Kind 7 with mask 0x21 names both inline sections, and the notice and entry follow the header
    // directly.
    Bytes event = Join({Hex("07000000 21000000 00000000"), testing_support::SampleBlockedRecordBytes(),
                        testing_support::SampleLogEntryBytes()});
    // Direction 3 and severity 7 lie outside 1 to 2 and read as 0.
    ASSERT_TRUE(DecodeAgentEvent(With(With(event, notice, 3), entry, 7), decoded));
    EXPECT_EQ(decoded.blockNotice->direction, BlockDirection::Unknown);
    EXPECT_EQ(decoded.logEntry->severity, LogSeverity::Info);
    // 1 and 2 are in range and kept.
    ASSERT_TRUE(DecodeAgentEvent(With(With(event, notice, 1), entry, 2), decoded));
    EXPECT_EQ(decoded.blockNotice->direction, BlockDirection::Inbound);
    EXPECT_EQ(decoded.logEntry->severity, LogSeverity::Error);
}

enum class Decoder {
    Configuration,
    Status,
    Statistics,
    DisplayPreferences,
    Event,
    BlockedConnectionList,
    LogEntryList,
    ActiveQuarantineList,
    Bool,
};

// Runs one decoder; outputKept tells whether the output is as a refusal must leave it (records
// untouched, lists empty).
bool RunDecoder(Decoder decoder, const Bytes& payload, bool& outputKept) {
    // Each record case seeds the output with a known value and compares it afterwards. Each list
    // case seeds one element and expects it to be gone, since a refused list must be empty.
    switch (decoder) {
        case Decoder::Configuration: {
            AgentConfiguration out = testing_support::SampleConfiguration();
            const bool decoded = DecodeAgentConfiguration(payload, out);
            outputKept = out == testing_support::SampleConfiguration();
            return decoded;
        }
        case Decoder::Status: {
            AgentStatus out = testing_support::SampleStatus();
            const bool decoded = DecodeAgentStatus(payload, out);
            outputKept = out == testing_support::SampleStatus();
            return decoded;
        }
        case Decoder::Statistics: {
            StatisticsSnapshot out = testing_support::SampleStatistics();
            const bool decoded = DecodeStatisticsSnapshot(payload, out);
            outputKept = out == testing_support::SampleStatistics();
            return decoded;
        }
        case Decoder::DisplayPreferences: {
            const DesktopDisplayPreferences before{.languageCode = "sv_SE", .showBlockNotifications = false};
            DesktopDisplayPreferences out = before;
            const bool decoded = DecodeDesktopDisplayPreferences(payload, out);
            outputKept = out == before;
            return decoded;
        }
        case Decoder::Event: {
            AgentEvent out = testing_support::SampleEvent();
            const bool decoded = DecodeAgentEvent(payload, out);
            outputKept = out == testing_support::SampleEvent();
            return decoded;
        }
        case Decoder::BlockedConnectionList: {
            std::vector<BlockedConnectionRecord> out(1);
            const bool decoded = DecodeBlockedConnectionList(payload, out);
            outputKept = out.empty();
            return decoded;
        }
        case Decoder::LogEntryList: {
            std::vector<LogEntry> out(1);
            const bool decoded = DecodeLogEntryList(payload, out);
            outputKept = out.empty();
            return decoded;
        }
        case Decoder::ActiveQuarantineList: {
            std::vector<ActiveQuarantineRecord> out(1);
            const bool decoded = DecodeActiveQuarantineList(payload, out);
            outputKept = out.empty();
            return decoded;
        }
        case Decoder::Bool: {
            bool out = true;
            const bool decoded = DecodePayloadBool(payload, out);
            // The output was seeded true, so it counts as kept only if a refusal never wrote
            // false.
            outputKept = out;
            return decoded;
        }
    }
    // Reached only for a value outside the enumeration.
    return false;
}

// For payloads where only the result matters, not the state of the output.
bool Decodes(Decoder decoder, const Bytes& payload) {
    bool outputKept = false;
    return RunDecoder(decoder, payload, outputKept);
}

struct MalformedCase {
    const char* name;
    Decoder decoder;
    Bytes payload;
};

const Bytes kStatus = testing_support::SampleStatusBytes();
const Bytes kConfiguration = testing_support::SampleConfigurationBytes();
// A four-byte length of 5, the five letters and a flag: ten bytes, with the flag at offset 9.
const Bytes kPreferences = Join({Hex("05000000"), Text("sv_SE"), Hex("01")});
// Kind 0, mask 2 naming the status section and an empty message, then the status as a block of
// 0x6D = 109 bytes.
const Bytes kStatusEvent = Join({Hex("00000000 02000000 00000000"), Hex("6D000000"), kStatus});
const Bytes kBlockedList = Join({Hex("01000000"), testing_support::SampleBlockedRecordBytes()});
const Bytes kLogList = Join({Hex("01000000"), testing_support::SampleLogEntryBytes()});
const Bytes kQuarantineList = Join({Hex("01000000"), testing_support::SampleQuarantineRecordBytes()});
// An i64 time, a zero direction, six empty texts and a count of 1: 40 bytes.
const Bytes kEmptyBlockedRecord =
    Hex("0000000000000000 00000000 00000000 00000000 00000000 00000000 00000000 "
        "00000000 01000000");
// Severity, time and two empty texts: 20 bytes.
const Bytes kEmptyLogEntry = Hex("00000000 0000000000000000 00000000 00000000");
// 24 bytes of three times, 16 of four empty text lengths, and 17 of two u32 counts, a u64 id and a
// bool: 57 bytes.
const Bytes kEmptyQuarantine = Join({Bytes(24, 0), Bytes(16, 0), Bytes(17, 0)});

// Status edits use layout offsets: 16 is the first flag, 65 the indefinite-pause flag, 8 the low
// byte of the update state and 11 its high byte, which makes the value at least 0x01000000.
// StatusTextLength4097 swaps the last empty text length for a 4097-byte text. The three- and
// fifteen-byte payloads fall below the minimum sizes, and 65537 bytes passes the payload bound.
std::vector<MalformedCase> MalformedCases() {
    // In the event cases, 0x40 is outside the known sections and 0x08 is reserved, so both fail on
    // the mask alone. A nested length of 0x6E is one more than the 109-byte status it holds. 16 +
    // 8 reaches the update state past the 12-byte header and the 4-byte block length. The list
    // counts 0x0401 = 1025 exceed 1024, even though 1025 empty records fit inside 65536 bytes.
    // LogListPastThePayloadBound keeps 1024 records of 65 bytes each, for 66564 bytes.
    return {
        {"StatusTrailingByte", Decoder::Status, Join({kStatus, Hex("00")})},
        {"StatusTruncated", Decoder::Status, Cut(kStatus, 1)},
        {"StatusFirstFlagTwo", Decoder::Status, With(kStatus, 16, 2)},
        {"StatusIndefinitePauseFlagTwo", Decoder::Status, With(kStatus, 65, 2)},
        {"StatusUpdateStateSeven", Decoder::Status, With(kStatus, 8, 7)},
        {"StatusUpdateStateHighByte", Decoder::Status, With(kStatus, 11, 1)},
        {"StatusTextLength4097", Decoder::Status,
         Join({Cut(testing_support::DefaultStatusBytes(), 4), LongText(4097, 'v')})},
        {"StatusThreeBytes", Decoder::Status, Hex("000000")},
        {"StatusFifteenBytes", Decoder::Status, Bytes(15, 0)},
        {"StatusPastThePayloadBound", Decoder::Status, Bytes(65537, 0)},
        {"ConfigurationTrailingByte", Decoder::Configuration, Join({kConfiguration, Hex("00")})},
        {"ConfigurationTruncated", Decoder::Configuration, Cut(kConfiguration, 1)},
        {"ConfigurationDebugFlagTwo", Decoder::Configuration, With(kConfiguration, 7, 2)},
        {"ConfigurationCredential4097", Decoder::Configuration,
         Join({LongText(4097, 'k'), Hex("00 00 05000000"), Text("en_GB"), Hex("01 0000000000000000")})},
        {"ConfigurationThreeBytes", Decoder::Configuration, Hex("000000")},
        {"StatisticsFifteenBytes", Decoder::Statistics, Bytes(15, 0)},
        {"StatisticsSeventeenBytes", Decoder::Statistics, Bytes(17, 0)},
        {"PreferencesTrailingByte", Decoder::DisplayPreferences, Join({kPreferences, Hex("00")})},
        {"PreferencesFlagTwo", Decoder::DisplayPreferences, With(kPreferences, 9, 2)},
        {"PreferencesFlagMissing", Decoder::DisplayPreferences, Cut(kPreferences, 1)},
        {"PreferencesLanguage4097", Decoder::DisplayPreferences, Join({LongText(4097, 's'), Hex("01")})},
        {"EventTrailingByte", Decoder::Event, Join({kStatusEvent, Hex("00")})},
        {"EventThreeBytes", Decoder::Event, Hex("080000")},
        {"EventSectionBitOutsideTheMask", Decoder::Event, Hex("00000000 40000000 00000000")},
        {"EventReservedSectionBit", Decoder::Event, Hex("00000000 08000000 00000000 00000000")},
        {"EventMessage4097", Decoder::Event, Join({Hex("08000000 00000000"), LongText(4097, 'm')})},
        {"EventConnectionBlockedWithoutNotice", Decoder::Event, Hex("07000000 00000000 00000000")},
        {"EventLogEntryAddedWithoutEntry", Decoder::Event,
         Join({Hex("09000000 01000000 00000000"), testing_support::SampleBlockedRecordBytes()})},
        {"EventTruncatedNestedBlock", Decoder::Event, Cut(kStatusEvent, 1)},
        {"EventNestedBlockLongerThanItsStatus", Decoder::Event,
         Join({Hex("00000000 02000000 00000000 6E000000"), kStatus, Hex("00")})},
        {"EventNestedStatusUpdateStateSeven", Decoder::Event, With(kStatusEvent, 16 + 8, 7)},
        {"EventNestedStatisticsFifteenBytes", Decoder::Event,
         Join({Hex("00000000 10000000 00000000 0F000000"), Bytes(15, 0)})},
        {"EventNestedConfigurationFlagTwo", Decoder::Event,
         Join({Hex("03000000 04000000 00000000 1B000000"), With(kConfiguration, 8, 2)})},
        {"EventTruncatedBlockNotice", Decoder::Event,
         Join({Hex("07000000 01000000 00000000"), Cut(testing_support::SampleBlockedRecordBytes(), 1)})},
        {"EventTruncatedLogEntry", Decoder::Event,
         Join({Hex("09000000 20000000 00000000"), Cut(testing_support::SampleLogEntryBytes(), 1)})},
        {"BlockedListCount1025", Decoder::BlockedConnectionList,
         Join({Hex("01040000"), Repeat(kEmptyBlockedRecord, 1025)})},
        {"BlockedListCountAboveRecords", Decoder::BlockedConnectionList, With(kBlockedList, 0, 2)},
        {"BlockedListTrailingByte", Decoder::BlockedConnectionList, Join({kBlockedList, Hex("00")})},
        {"BlockedListText4097", Decoder::BlockedConnectionList,
         Join({Hex("01000000 0000000000000000 00000000"), LongText(4097, 'a'), Bytes(5 * 4, 0), Hex("01000000")})},
        {"BlockedListThreeBytes", Decoder::BlockedConnectionList, Hex("000000")},
        {"LogListCount1025", Decoder::LogEntryList, Join({Hex("01040000"), Repeat(kEmptyLogEntry, 1025)})},
        {"LogListTruncated", Decoder::LogEntryList, Cut(kLogList, 1)},
        {"LogListPastThePayloadBound", Decoder::LogEntryList,
         Join({Hex("00040000"), Repeat(Join({Hex("00000000 0000000000000000 00000000"), LongText(45, 'm')}), 1024)})},
        {"QuarantineListCount1025", Decoder::ActiveQuarantineList,
         Join({Hex("01040000"), Repeat(kEmptyQuarantine, 1025)})},
        {"QuarantineListAppliedFlagTwo", Decoder::ActiveQuarantineList,
         With(kQuarantineList, kQuarantineList.size() - 1, 2)},
        {"QuarantineListTrailingByte", Decoder::ActiveQuarantineList, Join({kQuarantineList, Hex("00")})},
        {"BoolTwo", Decoder::Bool, Hex("02")},
        {"BoolEmpty", Decoder::Bool, Bytes{}},
        {"BoolTwoBytes", Decoder::Bool, Hex("0100")},
    };
}

class MalformedPayloadTest : public testing::TestWithParam<MalformedCase> {};

// Every case must fail and leave the output as RunDecoder seeded it.
TEST_P(MalformedPayloadTest, IsRefused) {
    bool outputKept = false;
    EXPECT_FALSE(RunDecoder(GetParam().decoder, GetParam().payload, outputKept));
    EXPECT_TRUE(outputKept);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedPayloadTest, testing::ValuesIn(MalformedCases()),
                         [](const testing::TestParamInfo<MalformedCase>& param) {
                             return std::string(param.param.name);
                         });

// The payloads the table mutates are valid, so each case fails for its own defect.
TEST(MalformedPayloadTest, BasesDecode) {
    EXPECT_TRUE(Decodes(Decoder::Status, kStatus));
    EXPECT_TRUE(Decodes(Decoder::Configuration, kConfiguration));
    EXPECT_TRUE(Decodes(Decoder::DisplayPreferences, kPreferences));
    EXPECT_TRUE(Decodes(Decoder::Event, kStatusEvent));
    EXPECT_TRUE(Decodes(Decoder::BlockedConnectionList, kBlockedList));
    EXPECT_TRUE(Decodes(Decoder::LogEntryList, kLogList));
    EXPECT_TRUE(Decodes(Decoder::ActiveQuarantineList, kQuarantineList));
    // 1024 records, the most the count bound allows, decode: 4 + 1024 × 40 = 40964 bytes for the
    // blocked list and 4 + 1024 × 57 = 58372 bytes for the quarantine list, both within 65536.
    EXPECT_TRUE(Decodes(Decoder::BlockedConnectionList, Join({Hex("00040000"), Repeat(kEmptyBlockedRecord, 1024)})));
    EXPECT_TRUE(Decodes(Decoder::LogEntryList, Join({Hex("00040000"), Repeat(kEmptyLogEntry, 1024)})));
    EXPECT_TRUE(Decodes(Decoder::ActiveQuarantineList, Join({Hex("00040000"), Repeat(kEmptyQuarantine, 1024)})));
}

}  // namespace
}  // namespace qvsky::agent_contract
