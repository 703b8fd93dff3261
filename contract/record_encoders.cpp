/*
 * Serialises the agent's configuration, status, statistics, blocked-connection and log records
 * into byte payloads, and assembles them into a single event payload. The record encoders build a
 * fresh buffer and answer an empty one on failure. The two appending encoders write into a
 * caller's sequence and answer false. EncodeAgentEvent writes a kind and a section mask, then the
 * message. It then nests status, configuration and statistics as length-framed blocks, and appends
 * the block notice and log entry inline. That order is fixed whichever sections are present.
 */
#include "contract/record_encoders.h"

#include "contract/normalizers.h"
#include "contract/payload_limits.h"

namespace qvsky::agent_contract {
namespace {

// Eight bytes of fetch time plus eight bytes of threat count.
constexpr size_t kStatisticsSize = 16;

// Sets one bit for each optional section present, so a reader knows which sections follow. The bit
// order here does not govern the order in which EncodeAgentEvent writes the sections.
uint32_t SectionMask(const AgentEvent& event) {
    uint32_t mask = 0;
    if (event.blockNotice) mask |= static_cast<uint32_t>(AgentEventSection::BlockNotice);
    if (event.status) mask |= static_cast<uint32_t>(AgentEventSection::Status);
    if (event.configuration) mask |= static_cast<uint32_t>(AgentEventSection::Configuration);
    if (event.statistics) mask |= static_cast<uint32_t>(AgentEventSection::Statistics);
    if (event.logEntry) mask |= static_cast<uint32_t>(AgentEventSection::LogEntry);
    return mask;
}

// A nested record: an empty encoding means the record failed, which fails the event.
bool WriteNested(PayloadBytes& sequence, const PayloadBytes& record) {
    // The empty check short-circuits, so a failed record is never framed as a zero-length block.
    return !record.empty() && WritePayloadBlock(sequence, record, kMaxPayloadSize);
}

}  // namespace

PayloadBytes EncodeAgentConfiguration(const AgentConfiguration& configuration) {
    // Works on a normalised copy, so the caller's value is left unchanged and both the bound check
    // and the writes see normalised values; for example, a 4096-character credential padded with
    // blanks still passes.
    const AgentConfiguration normal = NormalizeAgentConfiguration(configuration);
    // Rejects an over-long credential before any byte is written.
    if (normal.clientCredential.size() > kMaxTextSize) return {};
    PayloadBytes payload;
    payload.reserve(128);
    // The && chain stops at the first failed write, and the partial buffer is then dropped in
    // favour of an empty result.
    const bool written = WritePayloadString(payload, normal.clientCredential) &&
                         WritePayloadBool(payload, normal.debugMode) && WritePayloadBool(payload, normal.verboseMode) &&
                         WritePayloadString(payload, normal.languageCode) &&
                         WritePayloadBool(payload, normal.showBlockNotifications) &&
                         WritePayloadI64(payload, normal.localProtectionPausedUntilUnixSeconds);
    return written ? payload : PayloadBytes{};
}

PayloadBytes EncodeAgentStatus(const AgentStatus& status) {
    // Only the identity state comes from normalisation; every other field, texts and times
    // included, is written exactly as passed in.
    const DeviceIdentityState identityState = NormalizeAgentStatus(status).deviceIdentityState;
    const bool pauseAllowed = status.protectionPauseAllowed;
    PayloadBytes payload;
    payload.reserve(256);
    // The fixed part is 66 bytes: four 4-byte enums, eight 1-byte flags, three 4-byte counts,
    // three 8-byte times and a 6-byte pause group. The five text length prefixes bring an
    // all-empty status to 86 bytes.
    WritePayloadU32(payload, static_cast<uint32_t>(status.protectionState));
    WritePayloadU32(payload, static_cast<uint32_t>(status.syncState));
    WritePayloadU32(payload, static_cast<uint32_t>(status.updateState));
    WritePayloadU32(payload, static_cast<uint32_t>(identityState));
    for (const bool flag :
         {status.agentRunning, status.enforcementAvailable, status.notificationsEnabled, status.debugMode,
          status.verboseMode, status.reservedFlag, status.launchAtStartupSupported, status.launchAtStartupEnabled}) {
        WritePayloadBool(payload, flag);
    }
    WritePayloadU32(payload, status.activeQuarantineCount);
    WritePayloadU32(payload, status.pendingQuarantineCount);
    WritePayloadU32(payload, status.rdpBruteForceQuarantineCount);
    WritePayloadI64(payload, status.protectionPausedUntilUnixSeconds);
    WritePayloadI64(payload, status.lastUpdateCheckAtUnixSeconds);
    WritePayloadI64(payload, status.lastSuccessfulUpdateCheckAtUnixSeconds);
    // The maximum and the indefinite flag are written as zero when pausing is not allowed,
    // whatever the status holds.
    WritePayloadBool(payload, pauseAllowed);
    WritePayloadU32(payload, pauseAllowed ? status.protectionPauseMaxSeconds : 0);
    WritePayloadBool(payload, pauseAllowed && status.protectionPauseIndefiniteAllowed);
    // Texts go last; if any one of them fails to write, for instance a 4097-character text, the
    // whole result is empty.
    for (const std::string* text : {&status.statusText, &status.platformAgentName, &status.agentVersion,
                                    &status.deviceIdentity, &status.availableUpdateVersion}) {
        if (!WritePayloadString(payload, *text)) return {};
    }
    return payload;
}

PayloadBytes EncodeStatisticsSnapshot(const StatisticsSnapshot& snapshot, size_t limit) {
    // Only the limit is checked, since the two fixed-width writes always total 16 bytes.
    if (limit < kStatisticsSize) return {};
    PayloadBytes payload;
    payload.reserve(kStatisticsSize);
    WritePayloadI64(payload, snapshot.fetchedAtUnixSeconds);
    WritePayloadU64(payload, snapshot.knownThreatCount);
    return payload;
}

bool EncodeBlockedConnectionRecord(PayloadBytes& sequence, const BlockedConnectionRecord& record, size_t limit) {
    // Room for the fixed head is checked before writing it, so a limit too small for the head
    // leaves the sequence as it was.
    if (!FitsPayloadLimit(sequence.size(), 20, limit)) return false;
    WritePayloadI64(sequence, record.unixTimestamp);
    WritePayloadU32(sequence, static_cast<uint32_t>(record.direction));
    for (const std::string* text : {&record.address, &record.hostname, &record.reason, &record.countryCode,
                                    &record.countryName, &record.blockType}) {
        // Each text is written only if it keeps the sequence within limit; on failure, the head
        // and any earlier texts stay in the sequence.
        if (!WritePayloadStringLimited(sequence, *text, limit)) return false;
    }
    // The closing count needs its own check, because the texts may have used up the remaining
    // room.
    if (!FitsPayloadLimit(sequence.size(), 4, limit)) return false;
    return WritePayloadU32(sequence, record.count);
}

bool EncodeLogEntry(PayloadBytes& sequence, const LogEntry& entry) {
    // Only the 12-byte fixed head of severity and timestamp is checked against the payload limit
    // before writing; the outcome of the two text writes decides the result.
    if (!FitsPayloadLimit(sequence.size(), 12, kMaxPayloadSize)) return false;
    WritePayloadU32(sequence, static_cast<uint32_t>(entry.severity));
    WritePayloadI64(sequence, entry.unixTimestamp);
    return WritePayloadString(sequence, entry.category) && WritePayloadString(sequence, entry.message);
}

PayloadBytes EncodeAgentEvent(const AgentEvent& event) {
    // A kind that names a section must carry it. The reverse is not checked, so other kinds may
    // still carry these sections.
    if (event.kind == AgentEventKind::ConnectionBlocked && !event.blockNotice) return {};
    if (event.kind == AgentEventKind::LogEntryAdded && !event.logEntry) return {};
    PayloadBytes payload;
    payload.reserve(512);
    // The head is kind, section mask, then message; for example, an event with an empty message
    // and no sections is 12 bytes.
    WritePayloadU32(payload, static_cast<uint32_t>(event.kind));
    WritePayloadU32(payload, SectionMask(event));
    if (!WritePayloadStringLimited(payload, event.message, kMaxPayloadSize)) return {};
    // Nested records go in as length-framed blocks, in the fixed order status, configuration,
    // statistics.
    if (event.status && !WriteNested(payload, EncodeAgentStatus(*event.status))) return {};
    if (event.configuration && !WriteNested(payload, EncodeAgentConfiguration(*event.configuration))) return {};
    if (event.statistics && !WriteNested(payload, EncodeStatisticsSnapshot(*event.statistics, kMaxPayloadSize))) {
        return {};
    }
    // The block notice and the log entry are appended inline without a length frame, after the
    // nested blocks.
    if (event.blockNotice && !EncodeBlockedConnectionRecord(payload, *event.blockNotice, kMaxPayloadSize)) return {};
    if (event.logEntry && !EncodeLogEntry(payload, *event.logEntry)) return {};
    return payload;
}

}  // namespace qvsky::agent_contract
