// Sample records with their wire bytes, spelt out field by field from the record layouts. The
// records are already in normal form, so decoding the bytes gives them back unchanged.
#pragma once

#include "contract/records.h"
#include "contract/testing/wire_bytes.h"

namespace qvsky::agent_contract::testing_support {

// A default-constructed status: notifications on, pausing allowed for 604800 s and indefinitely.
inline Bytes DefaultStatusBytes() {
    // Each of the five texts is a bare u32 zero length with no body, and 803A0900 is 604800
    // written low byte first.
    return Join({
        Hex("00000000 00000000 00000000 00000000"),                 // protection, sync, update, identity state
        Hex("00 00 01 00 00 00 00 00"),                             // eight flags: only notificationsEnabled
        Hex("00000000 00000000 00000000"),                          // three quarantine counts
        Hex("0000000000000000 0000000000000000 0000000000000000"),  // three times
        Hex("01 803A0900 01"),                                      // pause allowed, 604800 s, indefinite allowed
        Hex("00000000 00000000 00000000 00000000 00000000"),        // five empty texts
    });
}

// The values are picked so each field's bytes can be told apart: 0x01020304 exposes the byte
// order, -1 fills all eight bytes, and the flags mix true and false.
inline AgentStatus SampleStatus() {
    AgentStatus status;
    status.protectionState = ProtectionState::Paused;
    status.syncState = SyncState::Failed;
    status.updateState = UpdateState::Available;
    status.agentRunning = true;
    status.enforcementAvailable = true;
    status.notificationsEnabled = false;
    status.debugMode = true;
    status.verboseMode = false;
    status.reservedFlag = true;
    status.launchAtStartupSupported = true;
    status.launchAtStartupEnabled = false;
    status.activeQuarantineCount = 2;
    status.pendingQuarantineCount = 1;
    status.rdpBruteForceQuarantineCount = 0x01020304;
    status.protectionPausedUntilUnixSeconds = -1;
    status.lastUpdateCheckAtUnixSeconds = 0x65000000;
    status.lastSuccessfulUpdateCheckAtUnixSeconds = 0x64FFFF00;
    status.protectionPauseAllowed = true;
    status.protectionPauseMaxSeconds = 3600;
    status.protectionPauseIndefiniteAllowed = false;
    status.statusText = "Paused";
    status.platformAgentName = "QVSkyAPI";
    status.agentVersion = "4.0.6.0";
    status.deviceIdentity = "ab";
    status.availableUpdateVersion = "";
    status.deviceIdentityState = DeviceIdentityState::Present;
    return status;
}

// Traced from SampleStatus: the first row ends with the identity state, 04030201 is 0x01020304 low
// byte first, and 100E0000 is 3600. The flags row runs from agentRunning to
// launchAtStartupEnabled. Four texts follow with lengths 6, 8, 7 and 2, then the empty update
// version as a bare zero length. The whole status is 109 bytes.
inline Bytes SampleStatusBytes() {
    return Join({
        Hex("06000000 03000000 03000000 01000000"),
        Hex("01 01 00 01 00 01 01 00"),
        Hex("02000000 01000000 04030201"),
        Hex("FFFFFFFFFFFFFFFF 0000006500000000 00FFFF6400000000"),
        Hex("01 100E0000 00"),
        Hex("06000000"),
        Text("Paused"),
        Hex("08000000"),
        Text("QVSkyAPI"),
        Hex("07000000"),
        Text("4.0.6.0"),
        Hex("02000000"),
        Text("ab"),
        Hex("00000000"),
    });
}

inline AgentConfiguration SampleConfiguration() {
    AgentConfiguration configuration;
    configuration.clientCredential = "key";
    configuration.debugMode = true;
    configuration.verboseMode = false;
    configuration.languageCode = "sv_SE";
    configuration.showBlockNotifications = false;
    configuration.localProtectionPausedUntilUnixSeconds = -1;
    return configuration;
}

// The credential, the debug and verbose flags, the language text, the notification flag and the
// pause deadline, 27 bytes in all; the -1 deadline is eight FF bytes.
inline Bytes SampleConfigurationBytes() {
    return Join({Hex("03000000"), Text("key"), Hex("01 00"), Hex("05000000"), Text("sv_SE"), Hex("00"),
                 Hex("FFFFFFFFFFFFFFFF")});
}

inline StatisticsSnapshot SampleStatistics() {
    return {.knownThreatCount = 0x1234, .fetchedAtUnixSeconds = 0x65A1B2C3};
}

// fetchedAtUnixSeconds is written before knownThreatCount, the reverse of the member order, so
// C3B2A165 leads and 3412 follows.
inline Bytes SampleStatisticsBytes() { return Hex("C3B2A16500000000 3412000000000000"); }

inline BlockedConnectionRecord SampleBlockedRecord() {
    BlockedConnectionRecord record;
    record.unixTimestamp = 1700000000;
    record.direction = BlockDirection::Outbound;
    record.address = "bad.example";
    record.hostname = "";
    record.reason = "malware";
    record.countryCode = "SE";
    record.countryName = "";
    record.blockType = "Domain";
    record.count = 3;
    return record;
}

// 1700000000 is 0x6553F100, written 00F15365. The empty hostname and country name each take a bare
// zero length, and the count of 3 closes the record.
inline Bytes SampleBlockedRecordBytes() {
    return Join({Hex("00F1536500000000"), Hex("02000000"), Hex("0B000000"), Text("bad.example"), Hex("00000000"),
                 Hex("07000000"), Text("malware"), Hex("02000000"), Text("SE"), Hex("00000000"), Hex("06000000"),
                 Text("Domain"), Hex("03000000")});
}

inline LogEntry SampleLogEntry() {
    return {
        .severity = LogSeverity::Warning, .unixTimestamp = 1600000000, .category = "Debug", .message = "Sync timeout"};
}

// Severity first, then the timestamp (1600000000 is 0x5F5E1000), then the 5-byte category and the
// 12-byte message.
inline Bytes SampleLogEntryBytes() {
    return Join({Hex("01000000"), Hex("00105E5F00000000"), Hex("05000000"), Text("Debug"), Hex("0C000000"),
                 Text("Sync timeout")});
}

// The three times are 1700000000, that value plus 1800, and that value plus 100, so their low
// bytes differ. ruleId has both 32-bit halves non-zero, which makes the order of the halves
// visible in its bytes.
inline ActiveQuarantineRecord SampleQuarantineRecord() {
    ActiveQuarantineRecord record;
    record.quarantinedAtUnixSeconds = 1700000000;
    record.expiresAtUnixSeconds = 1700001800;
    record.lastFailureAtUnixSeconds = 1700000100;
    record.remoteAddress = "203.0.113.9";
    record.reasonCode = "rdp_bruteforce";
    record.reason = "Repeated failed remote interactive logons";
    record.source = "Windows Security Event Log";
    record.observedFailureCount = 12;
    record.failureThreshold = 10;
    record.ruleId = 0x0000000100000007;
    record.enforcementApplied = true;
    return record;
}

// The text lengths are 11, 14, 41 and 26 (0B, 0E, 29, 1A). Then come the counts 12 and 10, the
// ruleId as 07000000 01000000 with the low half first, and the enforcement flag.
inline Bytes SampleQuarantineRecordBytes() {
    return Join({Hex("00F1536500000000 08F8536500000000 64F1536500000000"), Hex("0B000000"), Text("203.0.113.9"),
                 Hex("0E000000"), Text("rdp_bruteforce"), Hex("29000000"),
                 Text("Repeated failed remote interactive logons"), Hex("1A000000"), Text("Windows Security Event Log"),
                 Hex("0C000000 0A000000 0700000001000000 01")});
}

// An event carrying every section, each in wire order after the message.
inline AgentEvent SampleEvent() {
    AgentEvent event;
    event.kind = AgentEventKind::ProtectionUpdateCompleted;
    event.status = SampleStatus();
    event.configuration = SampleConfiguration();
    event.statistics = SampleStatistics();
    event.blockNotice = SampleBlockedRecord();
    event.logEntry = SampleLogEntry();
    event.message = "m";
    return event;
}

// The first row holds the kind, the section mask and the message length 1. The status,
// configuration and statistics sections each start with their u32 byte length (0x6D = 109, 0x1B =
// 27, 0x10 = 16, which match their byte functions). The block notice and the log entry follow with
// no length.
inline Bytes SampleEventBytes() {
    return Join({Hex("05000000 37000000 01000000"), Text("m"), Hex("6D000000"), SampleStatusBytes(), Hex("1B000000"),
                 SampleConfigurationBytes(), Hex("10000000"), SampleStatisticsBytes(), SampleBlockedRecordBytes(),
                 SampleLogEntryBytes()});
}

}  // namespace qvsky::agent_contract::testing_support
