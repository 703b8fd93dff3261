/*
 * Decodes single agent-contract records from byte spans. Each decoder reads fields in fixed wire
 * order through one cursor and writes the output only after the last field has been read and
 * checked. Whole-payload decoders also require the cursor to end at the payload's end and bound
 * the payload between a minimum size and 65536 first. An event carries a kind, a section mask and
 * a message, then the sections its mask names in a fixed order: status, configuration and
 * statistics as length-prefixed blocks handed to their own decoders, then the block notice and log
 * entry inline.
 */
#include "contract/record_decoders.h"

#include "contract/normalizers.h"
#include "contract/payload_limits.h"

namespace qvsky::agent_contract {
namespace {

// An i64 timestamp and a u64 count, 8 bytes each.
constexpr size_t kStatisticsSize = 16;
constexpr size_t kMinStatusSize = 16;  // the four leading states; the rest fails field by field

// Every section bit the service defines. The reserved 0x08 is refused like any unknown bit: no
// writer sets it, and skipping it would accept bytes nobody can check.
constexpr uint32_t kKnownSections =
    static_cast<uint32_t>(AgentEventSection::BlockNotice) | static_cast<uint32_t>(AgentEventSection::Status) |
    static_cast<uint32_t>(AgentEventSection::Configuration) | static_cast<uint32_t>(AgentEventSection::Statistics) |
    static_cast<uint32_t>(AgentEventSection::LogEntry);

// A payload shorter than the smallest well-formed record or longer than the payload bound fails
// before any field is read.
bool SizeWithin(PayloadView payload, size_t least) {
    return payload.size() >= least && payload.size() <= kMaxPayloadSize;
}

bool HasSection(uint32_t mask, AgentEventSection section) { return (mask & static_cast<uint32_t>(section)) != 0; }

// A u32 that keeps the values from first to last and reads as 0 otherwise.
template <typename Enum>
bool ReadClampedEnum(PayloadView range, size_t& cursor, uint32_t first, uint32_t last, Enum& out) {
    uint32_t value = 0;
    if (!ReadPayloadU32(range, cursor, value)) return false;
    // Any value outside first..last becomes 0, including one with a non-zero high byte such as
    // 0x01000000. Only a short range makes the read fail.
    out = static_cast<Enum>(value >= first && value <= last ? value : 0);
    return true;
}

template <typename Record>
bool DecodeNested(PayloadView range, size_t& cursor, bool (*decode)(PayloadView, Record&), std::optional<Record>& out) {
    PayloadView block;
    Record record;
    // The nested decoder sees only the block and must consume exactly its length, so a block
    // longer or shorter than its record fails.
    if (!ReadPayloadBlock(range, cursor, block) || !decode(block, record)) return false;
    // out is set only on success.
    out = std::move(record);
    return true;
}

}  // namespace

bool DecodeAgentConfiguration(PayloadView payload, AgentConfiguration& out) {
    // Four bytes is the smallest possible payload: the credential's u32 length.
    if (!SizeWithin(payload, 4)) return false;
    AgentConfiguration read;
    size_t cursor = 0;
    // The && chain stops at the first failed read and leaves later fields unread. The field order
    // is the wire order and must match the writer.
    const bool complete =
        ReadPayloadString(payload, cursor, read.clientCredential) && ReadPayloadBool(payload, cursor, read.debugMode) &&
        ReadPayloadBool(payload, cursor, read.verboseMode) && ReadPayloadString(payload, cursor, read.languageCode) &&
        ReadPayloadBool(payload, cursor, read.showBlockNotifications) &&
        ReadPayloadI64(payload, cursor, read.localProtectionPausedUntilUnixSeconds);
    // Rejects trailing bytes after the last field.
    if (!complete || cursor != payload.size()) return false;
    out = NormalizeAgentConfiguration(std::move(read));
    return true;
}

bool DecodeAgentStatus(PayloadView payload, AgentStatus& out) {
    if (!SizeWithin(payload, kMinStatusSize)) return false;
    AgentStatus read;
    size_t cursor = 0;
    // The update state is read raw rather than clamped, so an out-of-range value fails the decode
    // instead of reading as 0.
    uint32_t updateState = 0;
    bool complete = ReadClampedEnum(payload, cursor, 1, 6, read.protectionState) &&
                    ReadClampedEnum(payload, cursor, 1, 3, read.syncState) &&
                    ReadPayloadU32(payload, cursor, updateState) &&
                    ReadClampedEnum(payload, cursor, 1, 2, read.deviceIdentityState);
    // Eight one-byte flags follow the four u32 states, at offsets 16 to 23. Each read runs only
    // while complete is still true.
    for (bool* flag :
         {&read.agentRunning, &read.enforcementAvailable, &read.notificationsEnabled, &read.debugMode,
          &read.verboseMode, &read.reservedFlag, &read.launchAtStartupSupported, &read.launchAtStartupEnabled}) {
        complete = complete && ReadPayloadBool(payload, cursor, *flag);
    }
    complete = complete && ReadPayloadU32(payload, cursor, read.activeQuarantineCount) &&
               ReadPayloadU32(payload, cursor, read.pendingQuarantineCount) &&
               ReadPayloadU32(payload, cursor, read.rdpBruteForceQuarantineCount) &&
               ReadPayloadI64(payload, cursor, read.protectionPausedUntilUnixSeconds) &&
               ReadPayloadI64(payload, cursor, read.lastUpdateCheckAtUnixSeconds) &&
               ReadPayloadI64(payload, cursor, read.lastSuccessfulUpdateCheckAtUnixSeconds) &&
               ReadPayloadBool(payload, cursor, read.protectionPauseAllowed) &&
               ReadPayloadU32(payload, cursor, read.protectionPauseMaxSeconds) &&
               ReadPayloadBool(payload, cursor, read.protectionPauseIndefiniteAllowed);
    // Five length-prefixed texts close the record. They start at offset 66, after 16 + 8 + 12 + 24
    // + 1 + 4 + 1 fixed bytes.
    for (std::string* text : {&read.statusText, &read.platformAgentName, &read.agentVersion, &read.deviceIdentity,
                              &read.availableUpdateVersion}) {
        complete = complete && ReadPayloadString(payload, cursor, *text);
    }
    if (!complete || cursor != payload.size()) return false;
    // This check runs after the full parse, so a value such as 7 fails the whole status.
    if (updateState > static_cast<uint32_t>(UpdateState::Failed)) return false;
    read.updateState = static_cast<UpdateState>(updateState);
    out = NormalizeAgentStatus(std::move(read));
    return true;
}

bool DecodeStatisticsSnapshot(PayloadView payload, StatisticsSnapshot& out) {
    // The exact size makes a trailing-byte check unnecessary, because the two 8-byte reads reach
    // the end.
    if (payload.size() != kStatisticsSize) return false;
    StatisticsSnapshot read;
    size_t cursor = 0;
    if (!ReadPayloadI64(payload, cursor, read.fetchedAtUnixSeconds) ||
        !ReadPayloadU64(payload, cursor, read.knownThreatCount)) {
        return false;
    }
    out = read;
    return true;
}

bool DecodeDesktopDisplayPreferences(PayloadView payload, DesktopDisplayPreferences& out) {
    if (!SizeWithin(payload, 4)) return false;
    DesktopDisplayPreferences read;
    size_t cursor = 0;
    if (!ReadPayloadString(payload, cursor, read.languageCode) ||
        !ReadPayloadBool(payload, cursor, read.showBlockNotifications) || cursor != payload.size()) {
        return false;
    }
    // Only the language goes through normalisation; the flag is kept as read.
    read.languageCode = NormalizeLanguageTag(read.languageCode);
    out = std::move(read);
    return true;
}

bool ReadBlockedConnectionRecord(PayloadView range, size_t& cursor, BlockedConnectionRecord& out) {
    BlockedConnectionRecord read;
    // Reads the timestamp, the direction clamped to 1..2, six texts and a u32 count. out is
    // written only on success, but a failure can leave the cursor past the fields already read.
    bool complete =
        ReadPayloadI64(range, cursor, read.unixTimestamp) && ReadClampedEnum(range, cursor, 1, 2, read.direction);
    for (std::string* text :
         {&read.address, &read.hostname, &read.reason, &read.countryCode, &read.countryName, &read.blockType}) {
        complete = complete && ReadPayloadString(range, cursor, *text);
    }
    // The count is read only once every text has succeeded.
    if (!complete || !ReadPayloadU32(range, cursor, read.count)) return false;
    out = std::move(read);
    return true;
}

bool ReadLogEntry(PayloadView range, size_t& cursor, LogEntry& out) {
    LogEntry read;
    // A severity outside 1..2 reads as 0. The timestamp and two texts follow.
    if (!ReadClampedEnum(range, cursor, 1, 2, read.severity) || !ReadPayloadI64(range, cursor, read.unixTimestamp) ||
        !ReadPayloadString(range, cursor, read.category) || !ReadPayloadString(range, cursor, read.message)) {
        return false;
    }
    out = std::move(read);
    return true;
}

bool ReadActiveQuarantineRecord(PayloadView range, size_t& cursor, ActiveQuarantineRecord& out) {
    ActiveQuarantineRecord read;
    // Three i64 times, four texts, two u32 counts, a u64 id and a bool: 24 fixed bytes, then the
    // texts, then 17 more.
    bool complete = ReadPayloadI64(range, cursor, read.quarantinedAtUnixSeconds) &&
                    ReadPayloadI64(range, cursor, read.expiresAtUnixSeconds) &&
                    ReadPayloadI64(range, cursor, read.lastFailureAtUnixSeconds);
    for (std::string* text : {&read.remoteAddress, &read.reasonCode, &read.reason, &read.source}) {
        complete = complete && ReadPayloadString(range, cursor, *text);
    }
    complete = complete && ReadPayloadU32(range, cursor, read.observedFailureCount) &&
               ReadPayloadU32(range, cursor, read.failureThreshold) && ReadPayloadU64(range, cursor, read.ruleId) &&
               ReadPayloadBool(range, cursor, read.enforcementApplied);
    if (!complete) return false;
    out = std::move(read);
    return true;
}

bool DecodeAgentEvent(PayloadView payload, AgentEvent& out) {
    if (!SizeWithin(payload, 4)) return false;
    AgentEvent read;
    size_t cursor = 0;
    uint32_t kind = 0;
    uint32_t mask = 0;
    // A payload shorter than the 12-byte header (kind, mask and empty message length) fails here.
    if (!ReadPayloadU32(payload, cursor, kind) || !ReadPayloadU32(payload, cursor, mask) ||
        !ReadPayloadString(payload, cursor, read.message)) {
        return false;
    }
    // Unknown and reserved bits fail before the kind is examined.
    if ((mask & ~kKnownSections) != 0) return false;
    // Kinds 1 to 9 are kept; any other value, such as 42, becomes 0.
    read.kind = static_cast<AgentEventKind>(kind >= 1 && kind <= 9 ? kind : 0);
    // A kind clamped to 0 requires no section, so an unknown kind never trips these checks.
    if (read.kind == AgentEventKind::ConnectionBlocked && !HasSection(mask, AgentEventSection::BlockNotice)) {
        return false;
    }
    if (read.kind == AgentEventKind::LogEntryAdded && !HasSection(mask, AgentEventSection::LogEntry)) return false;

    // Sections are read in this fixed order regardless of bit position, and the writer must follow
    // the same order.
    if (HasSection(mask, AgentEventSection::Status) &&
        !DecodeNested(payload, cursor, &DecodeAgentStatus, read.status)) {
        return false;
    }
    if (HasSection(mask, AgentEventSection::Configuration) &&
        !DecodeNested(payload, cursor, &DecodeAgentConfiguration, read.configuration)) {
        return false;
    }
    if (HasSection(mask, AgentEventSection::Statistics) &&
        !DecodeNested(payload, cursor, &DecodeStatisticsSnapshot, read.statistics)) {
        return false;
    }
    // emplace creates the notice inside read before it is filled. On failure read is discarded, so
    // the caller's event is untouched.
    if (HasSection(mask, AgentEventSection::BlockNotice) &&
        !ReadBlockedConnectionRecord(payload, cursor, read.blockNotice.emplace())) {
        return false;
    }
    if (HasSection(mask, AgentEventSection::LogEntry) && !ReadLogEntry(payload, cursor, read.logEntry.emplace())) {
        return false;
    }
    // The sections present must account for every byte.
    if (cursor != payload.size()) return false;
    out = std::move(read);
    return true;
}

}  // namespace qvsky::agent_contract
