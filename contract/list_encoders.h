// Encoders of the list answers: a u32 count, then the records. A list never holds more than 1024
// records nor passes its byte bound; the count says how many records made it in.
#pragma once

#include <cstddef>
#include <vector>

#include "contract/payload_writer.h"
#include "contract/records.h"

namespace qvsky::agent_contract {

// Stops at the first record that does not fit in 65536 bytes.
PayloadBytes EncodeBlockedConnectionList(const std::vector<BlockedConnectionRecord>& records);
// Skips an entry that does not fit; later, smaller entries may still go in.
PayloadBytes EncodeLogEntryList(const std::vector<LogEntry>& entries);
// Stops at the first record that does not fit in limit bytes; empty (not even a count) when limit
// is 3 or less.
PayloadBytes EncodeActiveQuarantineList(const std::vector<ActiveQuarantineRecord>& records, size_t limit);

}  // namespace qvsky::agent_contract
