#include "contract/list_encoders.h"

#include <algorithm>

#include "contract/payload_limits.h"
#include "contract/record_encoders.h"

namespace qvsky::agent_contract {
namespace {

// The bytes of an active quarantine record around its four texts.
constexpr size_t kQuarantineLeadSize = 3 * 8;
constexpr size_t kQuarantineTailSize = 4 + 4 + 8 + 1;

void PatchCount(PayloadBytes& payload, uint32_t count) {
    for (size_t i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(count >> (8 * i));
}

bool WriteQuarantineRecord(PayloadBytes& sequence, const ActiveQuarantineRecord& record, size_t limit) {
    if (!FitsPayloadLimit(sequence.size(), kQuarantineLeadSize + kQuarantineTailSize, limit)) return false;
    for (const int64_t time :
         {record.quarantinedAtUnixSeconds, record.expiresAtUnixSeconds, record.lastFailureAtUnixSeconds}) {
        WritePayloadU64(sequence, static_cast<uint64_t>(time));
    }
    for (const std::string* text : {&record.remoteAddress, &record.reasonCode, &record.reason, &record.source}) {
        if (!WritePayloadStringLimited(sequence, *text, limit)) return false;
    }
    // The texts may have used the room counted for the tail: check again so the list keeps its bound.
    if (!FitsPayloadLimit(sequence.size(), kQuarantineTailSize, limit)) return false;
    WritePayloadU32(sequence, record.observedFailureCount);
    WritePayloadU32(sequence, record.failureThreshold);
    WritePayloadU64(sequence, record.ruleId);
    return WritePayloadBool(sequence, record.enforcementApplied);
}

}  // namespace

PayloadBytes EncodeBlockedConnectionList(const std::vector<BlockedConnectionRecord>& records) {
    PayloadBytes payload;
    payload.reserve(4096);
    WritePayloadU32(payload, 0);
    uint32_t written = 0;
    for (const BlockedConnectionRecord& record : records) {
        if (written == kMaxListRecords) break;
        const size_t before = payload.size();
        if (!EncodeBlockedConnectionRecord(payload, record, kMaxPayloadSize)) {
            payload.resize(before);
            break;
        }
        ++written;
    }
    PatchCount(payload, written);
    return payload;
}

PayloadBytes EncodeLogEntryList(const std::vector<LogEntry>& entries) {
    PayloadBytes payload;
    payload.reserve(256);
    WritePayloadU32(payload, 0);
    uint32_t written = 0;
    const size_t taken = std::min(entries.size(), kMaxListRecords);
    for (size_t i = 0; i < taken; ++i) {
        const size_t before = payload.size();
        if (!EncodeLogEntry(payload, entries[i])) {
            payload.resize(before);
            continue;
        }
        ++written;
    }
    PatchCount(payload, written);
    return payload;
}

PayloadBytes EncodeActiveQuarantineList(const std::vector<ActiveQuarantineRecord>& records, size_t limit) {
    if (limit <= 3) return {};
    // A list answer never passes the payload bound, whatever the caller allows.
    limit = std::min(limit, kMaxPayloadSize);
    PayloadBytes payload;
    payload.reserve(std::min<size_t>(limit, 4096));
    WritePayloadU32(payload, 0);
    uint32_t written = 0;
    for (const ActiveQuarantineRecord& record : records) {
        if (written == kMaxListRecords) break;
        const size_t before = payload.size();
        if (!WriteQuarantineRecord(payload, record, limit)) {
            payload.resize(before);
            break;
        }
        ++written;
    }
    PatchCount(payload, written);
    return payload;
}

}  // namespace qvsky::agent_contract
