/*
 * Decodes the three list answers through one template. It reads a u32 count, capped at
 * kMaxListRecords, then reads that many records with a reader chosen per record type. The payload
 * must end exactly where the last record ends. Records collect in a local vector that replaces the
 * output only on success, and the output is cleared first, so any failure leaves it empty.
 */
#include "contract/list_decoders.h"

#include <algorithm>

#include "contract/payload_limits.h"
#include "contract/record_decoders.h"

namespace qvsky::agent_contract {
namespace {

// The smallest wire size of each record (every text empty), so that a count cannot reserve more
// records than the bytes that follow could hold.
constexpr size_t kMinBlockedConnectionSize = 8 + 4 + 6 * 4 + 4;
// For example, a log entry with both texts empty takes 4 + 8 + 2 * 4 = 20 bytes.
constexpr size_t kMinLogEntrySize = 4 + 8 + 2 * 4;
constexpr size_t kMinQuarantineSize = 3 * 8 + 4 * 4 + 4 + 4 + 8 + 1;

template <typename Record>
bool DecodeList(PayloadView payload, size_t minRecordSize, bool (*read)(PayloadView, size_t&, Record&),
                std::vector<Record>& out) {
    out.clear();
    // A payload too short to hold the count, or one over the payload bound, fails before anything
    // is read.
    if (payload.size() < 4 || payload.size() > kMaxPayloadSize) return false;
    size_t cursor = 0;
    uint32_t count = 0;
    if (!ReadPayloadU32(payload, cursor, count) || count > kMaxListRecords) return false;
    std::vector<Record> records;
    // The reservation is the smaller of the count and the number of records the remaining bytes
    // could hold. A 1000-byte payload that claims 1024 log entries therefore reserves (1000 - 4) /
    // 20 = 49, not 1024.
    records.reserve(std::min<size_t>(count, (payload.size() - cursor) / minRecordSize));
    for (uint32_t i = 0; i < count; ++i) {
        // emplace_back adds a default record that the reader fills in place. If a read fails, the
        // function returns early and the output stays cleared.
        if (!read(payload, cursor, records.emplace_back())) return false;
    }
    // Bytes left after the last record make the whole list invalid.
    if (cursor != payload.size()) return false;
    out = std::move(records);
    return true;
}

}  // namespace

bool DecodeBlockedConnectionList(PayloadView payload, std::vector<BlockedConnectionRecord>& out) {
    return DecodeList(payload, kMinBlockedConnectionSize, &ReadBlockedConnectionRecord, out);
}

bool DecodeLogEntryList(PayloadView payload, std::vector<LogEntry>& out) {
    return DecodeList(payload, kMinLogEntrySize, &ReadLogEntry, out);
}

bool DecodeActiveQuarantineList(PayloadView payload, std::vector<ActiveQuarantineRecord>& out) {
    return DecodeList(payload, kMinQuarantineSize, &ReadActiveQuarantineRecord, out);
}

}  // namespace qvsky::agent_contract
