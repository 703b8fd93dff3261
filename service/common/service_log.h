// The service's log: debug and verbose lines gated by the configuration's modes, written to the
// log file and offered to the desktop program as log entries; and the rules that turn a line into
// a LogEntry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "contract/log_entry.h"
#include "contract/payload_limits.h"
#include "platform/clock/clock.h"

namespace qvsky::service {

using LogCallback = std::function<void(const std::string& message)>;
using VerboseLogCallback = std::function<void(const std::string& message)>;
using LogEntrySink = std::function<void(const agent_contract::LogEntry& entry)>;

agent_contract::LogSeverity ClassifyLogSeverity(std::string_view message);

// Trims both texts, takes the severity from the trimmed message, then cuts each to 4096 bytes.
agent_contract::LogEntry MakeLogEntry(std::string_view category, std::string_view message, int64_t unixSeconds);

class ServiceLog {
public:
    // The mode flags belong to the composition root and outlive this object; either may be null.
    ServiceLog(const std::atomic<bool>* debugMode, const std::atomic<bool>* verboseMode, LogEntrySink sink,
               platform::IClock& clock = platform::SystemClock());

    void Debug(std::string_view message);
    void Verbose(std::string_view message);
    void Publish(std::string_view category, std::string_view message);

private:
    void Write(const std::atomic<bool>* mode, std::string_view prefix, std::string_view category,
               std::string_view message);

    const std::atomic<bool>* debugMode_;
    const std::atomic<bool>* verboseMode_;
    LogEntrySink sink_;
    platform::IClock& clock_;
};

}  // namespace qvsky::service
