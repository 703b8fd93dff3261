// Reading the service log file back into log entries, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "contract/log_entry.h"

namespace qvsky::service {

inline constexpr uint32_t kMaxLogEntries = 1024;

std::optional<agent_contract::LogEntry> ParseLogLine(std::string_view line);

// At most min(maxCount, 1024) entries of the current log file (never the backup), newest first.
std::vector<agent_contract::LogEntry> ReadLogEntries(uint32_t maxCount);

}  // namespace qvsky::service
