// Strict decoders of the list answers: a count of at most 1024, that many records, nothing after.
// On any failure the output list is left empty.
#pragma once

#include <vector>

#include "contract/payload_reader.h"
#include "contract/records.h"

namespace qvsky::agent_contract {

// Records are taken as read; clients pass them through NormalizeBlockedConnectionRecord.
bool DecodeBlockedConnectionList(PayloadView payload, std::vector<BlockedConnectionRecord>& out);
// Entries are taken as read; clients pass them through NormalizeLogEntry.
bool DecodeLogEntryList(PayloadView payload, std::vector<LogEntry>& out);
bool DecodeActiveQuarantineList(PayloadView payload, std::vector<ActiveQuarantineRecord>& out);

}  // namespace qvsky::agent_contract
