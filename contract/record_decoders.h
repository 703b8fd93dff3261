// Strict decoders of single agent-contract records: a payload is accepted only when every field is
// there and in range and the last one ends exactly at the payload's end. On failure the output is
// left as it was.
#pragma once

#include <cstddef>

#include "contract/payload_reader.h"
#include "contract/records.h"

namespace qvsky::agent_contract {

// The result is normalised.
bool DecodeAgentConfiguration(PayloadView payload, AgentConfiguration& out);
// Out-of-range protection, sync and identity states read as 0; an update state above 6 fails.
// The result is normalised. The desktop program and the update probe both read statuses here.
bool DecodeAgentStatus(PayloadView payload, AgentStatus& out);
// Exactly 16 bytes.
bool DecodeStatisticsSnapshot(PayloadView payload, StatisticsSnapshot& out);
// The language is normalised.
bool DecodeDesktopDisplayPreferences(PayloadView payload, DesktopDisplayPreferences& out);
// Unknown kinds read as StatusUpdated; unknown section bits, and a kind without the section it
// requires, fail. Nested records are decoded (and so normalised) by their own decoders; the block
// notice and the log entry are taken as read.
bool DecodeAgentEvent(PayloadView payload, AgentEvent& out);

// Record readers at a cursor, for records written inline (in events and lists). A direction or
// severity out of range reads as 0.
bool ReadBlockedConnectionRecord(PayloadView range, size_t& cursor, BlockedConnectionRecord& out);
bool ReadLogEntry(PayloadView range, size_t& cursor, LogEntry& out);
bool ReadActiveQuarantineRecord(PayloadView range, size_t& cursor, ActiveQuarantineRecord& out);

}  // namespace qvsky::agent_contract
