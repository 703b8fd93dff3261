// Canonical forms of agent-contract records. The service normalises what it writes and what it
// decodes; clients normalise what they read before they keep or show it.
#pragma once

#include <string>
#include <string_view>

#include "contract/records.h"

namespace qvsky::agent_contract {

// "sv_SE" for any tag that begins with s and v in either case after optional blanks, else "en_GB".
std::string NormalizeLanguageTag(std::string_view tag);

AgentConfiguration NormalizeAgentConfiguration(AgentConfiguration configuration);
AgentStatus NormalizeAgentStatus(AgentStatus status);
// Every text trimmed.
BlockedConnectionRecord NormalizeBlockedConnectionRecord(BlockedConnectionRecord record);
// Category and message trimmed.
LogEntry NormalizeLogEntry(LogEntry entry);
// The four texts trimmed.
ActiveQuarantineRecord NormalizeActiveQuarantineRecord(ActiveQuarantineRecord record);
// The message trimmed and every section present normalised by its own normaliser; the kind and the
// statistics stay as they are.
AgentEvent NormalizeAgentEvent(AgentEvent event);

}  // namespace qvsky::agent_contract
