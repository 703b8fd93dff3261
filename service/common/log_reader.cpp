/*
 * Reads log lines back into entries. ParseLogLine drops the bracketed time stamp and the marker,
 * turns a "[DEBUG] " or "[VERBOSE] " prefix into a category, and defaults to "Service". A line not
 * in the written format becomes a whole-line message with time 0. ReadLogEntries walks the file's
 * lines from its end and parses each one until it reaches the limit.
 */
#include "service/common/log_reader.h"

#include <algorithm>
#include <charconv>

#include "platform/file/file.h"
#include "platform/local_time/local_time.h"
#include "service/common/log_file.h"
#include "service/common/module_paths.h"
#include "service/common/service_log.h"
#include "contract/ascii_whitespace.h"

namespace qvsky::service {
namespace {

// Reads one to `maxDigits` decimal digits at `pos`, as the "%d"-style fields of the time stamp.
bool TakeNumber(std::string_view text, size_t& pos, size_t maxDigits, int& value) {
    // The digit count is capped. For example, "123" with maxDigits 2 reads 12, and the '3' left
    // over makes the next TakeChar fail.
    const size_t limit = std::min(text.size(), pos + maxDigits);
    size_t end = pos;
    while (end < limit && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos) return false;
    // At most four digits are read, so the value always fits in an int.
    std::from_chars(text.data() + pos, text.data() + end, value);
    pos = end;
    return true;
}

bool TakeChar(std::string_view text, size_t& pos, char expected) {
    if (pos >= text.size() || text[pos] != expected) return false;
    ++pos;
    return true;
}

// "%d/%m/%Y %H:%M:%S" as local time, converted to Unix seconds; 0 when it does not parse.
int64_t ParseLogTimestamp(std::string_view text) {
    platform::CivilTime t;
    size_t pos = 0;
    // The final pos check rejects any text after the seconds.
    const bool parsed =
        TakeNumber(text, pos, 2, t.day) && TakeChar(text, pos, '/') && TakeNumber(text, pos, 2, t.month) &&
        TakeChar(text, pos, '/') && TakeNumber(text, pos, 4, t.year) && TakeChar(text, pos, ' ') &&
        TakeNumber(text, pos, 2, t.hour) && TakeChar(text, pos, ':') && TakeNumber(text, pos, 2, t.minute) &&
        TakeChar(text, pos, ':') && TakeNumber(text, pos, 2, t.second) && pos == text.size();
    // A stamp that does not parse, or a time IsValidCivilTime rejects, gives 0 and no error.
    if (!parsed || !platform::IsValidCivilTime(t)) return 0;
    return platform::UnixFromLocalTime(t).value_or(0);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<agent_contract::LogEntry> ParseLogLine(std::string_view line) {
    const std::string trimmed = TrimAsciiWhitespace(line);
    if (trimmed.empty()) return std::nullopt;

    std::string_view category = "Service";
    int64_t time = 0;
    std::string_view message = trimmed;
    if (trimmed.size() > 1 && trimmed.front() == '[') {
        const size_t close = trimmed.find(']');
        // A line gets a time stamp only when it has both a ']' and the marker. Otherwise the whole
        // trimmed line is the message and the time stays 0. For "[04/03/2026 05:06:07]<QVSkyAPI>
        // x", the text between '[' and the first ']' is parsed and the message is "x".
        const size_t marker = trimmed.size() >= 12 ? trimmed.find(kLogLineMarker) : std::string::npos;
        if (close != std::string::npos && marker != std::string::npos) {
            time = ParseLogTimestamp(std::string_view(trimmed).substr(1, close - 1));
            message = std::string_view(trimmed).substr(marker + kLogLineMarker.size());
        }
    }

    std::string body = TrimAsciiWhitespace(message);
    // The erase counts 8 and 10 are the lengths of "[DEBUG] " and "[VERBOSE] ".
    if (StartsWith(body, "[DEBUG] ")) {
        category = "Debug";
        body.erase(0, 8);
    } else if (StartsWith(body, "[VERBOSE] ")) {
        category = "Verbose";
        body.erase(0, 10);
    }
    return MakeLogEntry(category, body, time);
}

std::vector<agent_contract::LogEntry> ReadLogEntries(uint32_t maxCount) {
    std::vector<agent_contract::LogEntry> entries;
    // A maxCount of 0, or a file that cannot be read, gives an empty result.
    if (maxCount == 0) return entries;
    const std::optional<std::string> content = platform::ReadWholeFile(LogFilePath());
    if (!content) return entries;

    // Walk the lines from the end, so that only the entries returned are parsed.
    const size_t limit = std::min(maxCount, kMaxLogEntries);
    std::string_view rest = *content;
    while (!rest.empty() && entries.size() < limit) {
        // Example: for a rest of "a\r\nb\r\n", end is 5 and the search from index 4 finds the LF
        // at 2, so "b\r\n" is parsed and rest becomes "a\r\n". Trimming later removes the CR LF.
        // Blank lines give no entry and do not count toward the limit.
        const size_t end = rest.back() == '\n' ? rest.size() - 1 : rest.size();  // past the line's own LF
        // When end is 0, rest is a lone "\n". Skipping the search avoids the end - 1 underflow,
        // and rest then becomes empty, which ends the loop.
        const size_t newline = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
        const size_t from = newline == std::string_view::npos ? 0 : newline + 1;
        if (auto entry = ParseLogLine(rest.substr(from))) entries.push_back(std::move(*entry));
        rest = rest.substr(0, from);
    }
    return entries;
}

}  // namespace qvsky::service
