/*
 * Turns service messages into log entries and writes the gated debug and verbose lines.
 * ClassifyLogSeverity picks a severity from keywords, and MakeLogEntry trims, classifies and cuts
 * the texts. ServiceLog::Write first appends the prefixed line to the log file, then passes the
 * bare message to Publish. Publish builds an entry stamped with the injected clock's time and
 * hands it to the sink.
 */
#include "service/common/service_log.h"

#include <algorithm>

#include "service/common/log_file.h"
#include "contract/ascii_whitespace.h"

namespace qvsky::service {
namespace {

// A plain substring search, so "errors" and "exceptional" match too.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Cuts by bytes, so a multibyte UTF-8 character can be split at the limit.
std::string CutToLimit(std::string text) {
    if (text.size() > agent_contract::kMaxTextSize) text.resize(agent_contract::kMaxTextSize);
    return text;
}

}  // namespace

// Only ASCII letters are lowered. Error words are checked first, so "request failed after timeout"
// is Error, not Warning.
agent_contract::LogSeverity ClassifyLogSeverity(std::string_view message) {
    std::string lower(message);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ContainsAny(lower, {"error", "failed", "exception"})) return agent_contract::LogSeverity::Error;
    if (ContainsAny(lower, {"warning", "timeout"})) return agent_contract::LogSeverity::Warning;
    return agent_contract::LogSeverity::Info;
}

agent_contract::LogEntry MakeLogEntry(std::string_view category, std::string_view message, int64_t unixSeconds) {
    // The severity is taken from the trimmed message before any cut, so a keyword past the limit
    // still counts.
    std::string trimmedMessage = TrimAsciiWhitespace(message);
    agent_contract::LogEntry entry;
    entry.severity = ClassifyLogSeverity(trimmedMessage);
    entry.unixTimestamp = unixSeconds;
    entry.category = CutToLimit(TrimAsciiWhitespace(category));
    entry.message = CutToLimit(std::move(trimmedMessage));
    return entry;
}

ServiceLog::ServiceLog(const std::atomic<bool>* debugMode, const std::atomic<bool>* verboseMode, LogEntrySink sink,
                       platform::IClock& clock)
    : debugMode_(debugMode), verboseMode_(verboseMode), sink_(std::move(sink)), clock_(clock) {}

void ServiceLog::Debug(std::string_view message) { Write(debugMode_, "[DEBUG] ", "Debug", message); }

void ServiceLog::Verbose(std::string_view message) { Write(verboseMode_, "[VERBOSE] ", "Verbose", message); }

void ServiceLog::Write(const std::atomic<bool>* mode, std::string_view prefix, std::string_view category,
                       std::string_view message) {
    // A null flag or a flag that is off suppresses both the file line and the published entry.
    if (mode == nullptr || !mode->load()) return;
    std::string line(prefix);
    line.append(message);
    AppendLogLine(line);
    // The entry gets the message without its prefix; it is published even when the file append
    // could not write.
    Publish(category, message);
}

void ServiceLog::Publish(std::string_view category, std::string_view message) {
    // Without a sink nothing happens; the timestamp is read from the clock at publish time.
    if (sink_) sink_(MakeLogEntry(category, message, clock_.UnixSeconds()));
}

}  // namespace qvsky::service
