#include "contract/list_encoders.h"

#include <algorithm>

#include "contract/little_endian.h"
#include "contract/payload_limits.h"
#include "contract/record_encoders.h"

namespace qvsky::agent_contract {
namespace {

// The bytes of an active quarantine record around its four texts.
constexpr size_t kQuarantineLeadSize = 3 * 8;
constexpr size_t kQuarantineTailSize = 4 + 4 + 8 + 1;

void PatchCount(PayloadBytes& payload, uint32_t count) { StoreLittleEndian(std::span(payload).first(4), count); }

bool WriteQuarantineRecord(PayloadBytes& sequence, const ActiveQuarantineRecord& record, size_t limit) {
    if (!FitsPayloadLimit(sequence.size(), kQuarantineLeadSize + kQuarantineTailSize, limit)) return false;
    for (const int64_t time :
         {record.quarantinedAtUnixSeconds, record.expiresAtUnixSeconds, record.lastFailureAtUnixSeconds}) {
        WritePayloadI64(sequence, time);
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

// The count, then records in order until kMaxListRecords are in or one does not fit: that one is cut
// back off and ends the list.
template <typename Record, typename Write>
PayloadBytes EncodeListUntilFull(const std::vector<Record>& records, size_t reserve, Write write) {
    PayloadBytes payload;
    payload.reserve(reserve);
    WritePayloadU32(payload, 0);
    uint32_t written = 0;
    for (const Record& record : records) {
        if (written == kMaxListRecords) break;
        const size_t before = payload.size();
        if (!write(payload, record)) {
            payload.resize(before);
            break;
        }
        ++written;
    }
    PatchCount(payload, written);
    return payload;
}

}  // namespace

PayloadBytes EncodeBlockedConnectionList(const std::vector<BlockedConnectionRecord>& records) {
    return EncodeListUntilFull(records, 4096, [](PayloadBytes& payload, const BlockedConnectionRecord& record) {
        return EncodeBlockedConnectionRecord(payload, record, kMaxPayloadSize);
    });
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
    return EncodeListUntilFull(records, std::min<size_t>(limit, 4096),
                               [limit](PayloadBytes& payload, const ActiveQuarantineRecord& record) {
                                   return WriteQuarantineRecord(payload, record, limit);
                               });
}

}  // namespace qvsky::agent_contract
