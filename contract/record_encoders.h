// Encoders of single agent-contract records. A record encoder answers an empty sequence when any
// bound would be passed; an appending encoder answers false and may leave a partial write behind.
#pragma once

#include <cstddef>

#include "contract/payload_writer.h"
#include "contract/records.h"

namespace qvsky::agent_contract {

// Normalises a copy first.
PayloadBytes EncodeAgentConfiguration(const AgentConfiguration& configuration);
// Writes the fields as given, except the device-identity state, which is taken from the normalised
// status: callers hand in a status that is already normal.
PayloadBytes EncodeAgentStatus(const AgentStatus& status);
// 16 bytes, or empty when limit is below 16.
PayloadBytes EncodeStatisticsSnapshot(const StatisticsSnapshot& snapshot, size_t limit);
// Empty for a ConnectionBlocked event without block notice or a LogEntryAdded event without entry.
PayloadBytes EncodeAgentEvent(const AgentEvent& event);

// Append one record, keeping the whole sequence within limit (65536 for a log entry).
bool EncodeBlockedConnectionRecord(PayloadBytes& sequence, const BlockedConnectionRecord& record, size_t limit);
bool EncodeLogEntry(PayloadBytes& sequence, const LogEntry& entry);

}  // namespace qvsky::agent_contract
