// The support text the desktop program offers its user to copy: a snapshot of the service's state
// as sections of key=value lines, with every text value redacted.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/log_entry.h"
#include "contract/records.h"

namespace qvsky::service {

// What the report, and the configuration it is built from, show in place of a configured client
// credential.
inline constexpr char kConfiguredCredential[] = "configured";

struct SupportDiagnosticsInput {
    int64_t generatedAtUnixSeconds = 0;
    agent_contract::AgentStatus status;
    agent_contract::AgentConfiguration configuration;
    agent_contract::StatisticsSnapshot statistics;
    std::vector<agent_contract::LogEntry> logEntries;
    std::vector<agent_contract::BlockedConnectionRecord> recentBlocks;
    std::vector<agent_contract::BlockedConnectionRecord> blockedConnectionLog;
    std::vector<agent_contract::ActiveQuarantineRecord> activeQuarantines;
    std::vector<std::pair<std::string, std::string>> metadata;
};

std::string BuildSupportDiagnosticsReport(const SupportDiagnosticsInput& input);

void WriteReportUnsigned(std::ostream& out, std::string_view key, uint64_t value);
// A value of the program's own (a fixed text), written without redaction.
void WriteReportText(std::ostream& out, std::string_view key, std::string_view value);
// A value from the service's state, redacted.
void WriteReportString(std::ostream& out, std::string_view key, std::string_view value);
void WriteReportInt64(std::ostream& out, std::string_view key, int64_t value);
void WriteBlockedConnectionSection(std::ostream& out, std::string_view name,
                                   const std::vector<agent_contract::BlockedConnectionRecord>& records);

}  // namespace qvsky::service
