// One line of the service log as it crosses the pipes to the desktop program.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::agent_contract {

enum class LogSeverity : uint32_t {
    Info = 0,
    Warning = 1,
    Error = 2,
};

struct LogEntry {
    LogSeverity severity = LogSeverity::Info;
    int64_t unixTimestamp = 0;
    std::string category;
    std::string message;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

}  // namespace qvsky::agent_contract
