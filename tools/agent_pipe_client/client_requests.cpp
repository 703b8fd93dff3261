/*
 * Turns the client's command-line words into one control request (a message type and its payload
 * bytes) and turns the agent's answers and events back into text lines. ParseClientRequest first
 * looks the verb up in three tables (verbs without words, verbs with an optional count, verbs with
 * one switch word), then checks the three verbs that have their own words, and writes each payload
 * with the contract's encoders and writers. set-configuration is the exception: it leaves the
 * payload empty and carries FIELD=VALUE pairs, which ApplyConfigurationFields later lays over the
 * configuration the agent answers; here it is also run once on a throwaway configuration to check
 * the pairs. DescribeAnswer decodes a payload according to the request type into field=value
 * lines, and prints a byte count when decoding fails. DescribeEvent flattens one event into a
 * single line.
 */
#include "tools/agent_pipe_client/client_requests.h"

#include <charconv>
#include <functional>
#include <sstream>

#include "contract/list_decoders.h"
#include "contract/payload_writer.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"
#include "contract/request_encoders.h"

namespace qvsky::tools {
namespace {

using namespace agent_contract;
using Type = ipc::AgentMessageType;

// Succeeds only when the whole text is one number of this type: "7x" fails because parsing stops
// at the 'x', a value out of range fails, and for an unsigned type "-1" fails. std::from_chars
// takes no leading '+', which is why pause strips it itself.
template <typename Number>
std::optional<Number> ParseNumber(const std::string& text) {
    Number value{};
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Only these six exact, case-sensitive words count; anything else gives nothing, and each caller
// turns that into a refusal.
std::optional<bool> ParseSwitch(const std::string& text) {
    if (text == "on" || text == "true" || text == "1") return true;
    if (text == "off" || text == "false" || text == "0") return false;
    return std::nullopt;
}

const char* Flag(bool value) { return value ? "true" : "false"; }

// Pairs a verb word with the message type it sends. No word appears in more than one table, so the
// order in which the tables are searched does not change the result.
struct SimpleVerb {
    const char* name;
    Type type;
};

// Verbs without words.
constexpr SimpleVerb kSimpleVerbs[] = {
    {"ping", Type::Ping},
    {"status", Type::GetAgentStatus},
    {"configuration", Type::GetAgentConfiguration},
    {"statistics", Type::GetStatistics},
    {"diagnostics", Type::GetSupportDiagnostics},
    {"autostart", Type::GetServiceAutostart},
    {"sync", Type::RequestSync},
};

// Verbs with an optional record count.
constexpr SimpleVerb kListVerbs[] = {
    {"recent-blocks", Type::GetRecentBlockedConnections},
    {"block-history", Type::GetBlockHistory},
    {"log-entries", Type::GetLogEntries},
    {"quarantines", Type::GetActiveQuarantines},
};

// Verbs with one switch word.
constexpr SimpleVerb kSwitchVerbs[] = {
    {"protection", Type::SetProtectionEnabled},
    {"set-autostart", Type::SetServiceAutostart},
};

// Linear search by exact string comparison; nullptr when the word is in no entry of the table.
template <size_t N>
const SimpleVerb* Find(const SimpleVerb (&verbs)[N], const std::string& name) {
    for (const SimpleVerb& verb : verbs) {
        if (name == verb.name) return &verb;
    }
    return nullptr;
}

// Enums are printed as numbers and texts as they are, so a text may hold spaces or line breaks;
// DescribeEvent flattens those when it reuses this line.
std::string BlockLine(const BlockedConnectionRecord& record) {
    std::ostringstream line;
    line << "time=" << record.unixTimestamp << " direction=" << static_cast<uint32_t>(record.direction)
         << " address=" << record.address << " hostname=" << record.hostname << " type=" << record.blockType
         << " country=" << record.countryCode << " count=" << record.count << " reason=" << record.reason;
    return line.str();
}

// One field=value line per status field, with enums as their numbers and flags as true or false.
std::string StatusLines(const AgentStatus& status) {
    std::ostringstream lines;
    lines << "agentRunning=" << Flag(status.agentRunning) << "\n"
          << "protectionState=" << static_cast<uint32_t>(status.protectionState) << "\n"
          << "syncState=" << static_cast<uint32_t>(status.syncState) << "\n"
          << "updateState=" << static_cast<uint32_t>(status.updateState) << "\n"
          << "enforcementAvailable=" << Flag(status.enforcementAvailable) << "\n"
          << "notificationsEnabled=" << Flag(status.notificationsEnabled) << "\n"
          << "debugMode=" << Flag(status.debugMode) << "\n"
          << "verboseMode=" << Flag(status.verboseMode) << "\n"
          << "launchAtStartupEnabled=" << Flag(status.launchAtStartupEnabled) << "\n"
          << "activeQuarantineCount=" << status.activeQuarantineCount << "\n"
          << "rdpBruteForceQuarantineCount=" << status.rdpBruteForceQuarantineCount << "\n"
          << "protectionPausedUntilUnixSeconds=" << status.protectionPausedUntilUnixSeconds << "\n"
          << "agentVersion=" << status.agentVersion << "\n"
          << "statusText=" << status.statusText << "\n"
          << "deviceIdentity=" << status.deviceIdentity << "\n";
    return lines.str();
}

std::string ConfigurationLines(const AgentConfiguration& configuration) {
    std::ostringstream lines;
    lines << "debugMode=" << Flag(configuration.debugMode) << "\n"
          << "verboseMode=" << Flag(configuration.verboseMode) << "\n"
          << "languageCode=" << configuration.languageCode << "\n"
          << "showBlockNotifications=" << Flag(configuration.showBlockNotifications) << "\n"
          << "localProtectionPausedUntilUnixSeconds=" << configuration.localProtectionPausedUntilUnixSeconds << "\n";
    return lines.str();
}

// Reports only the payload's size, never its bytes.
std::string Undecodable(const std::vector<uint8_t>& payload) {
    return "undecodable answer (" + std::to_string(payload.size()) + " bytes)\n";
}

// Decodes the whole list first, so a list that fails to decode prints only the undecodable line
// and never part of the records. Two decoded records give "count=2\n" followed by two record
// lines.
template <typename Record>
std::string ListLines(const std::vector<uint8_t>& payload, bool (*decode)(PayloadView, std::vector<Record>&),
                      const std::function<std::string(const Record&)>& line) {
    std::vector<Record> records;
    if (!decode(payload, records)) return Undecodable(payload);
    std::string text = "count=" + std::to_string(records.size()) + "\n";
    for (const Record& record : records) text += line(record) + "\n";
    return text;
}

}  // namespace

std::optional<ClientRequest> ParseClientRequest(const std::vector<std::string>& words, int64_t nowUnixSeconds,
                                                std::string& error) {
    if (words.empty()) {
        error = "no verb";
        return std::nullopt;
    }
    const std::string& verb = words[0];
    // words is not empty here, so this cannot wrap around.
    const size_t extra = words.size() - 1;
    ClientRequest request;
    // Puts the verb in front of the reason, so "status now" reports "status: takes no words"; the
    // std::nullopt it returns converts to the function's empty result.
    const auto refuse = [&](const std::string& why) {
        error = verb + ": " + why;
        return std::nullopt;
    };
    if (const SimpleVerb* simple = Find(kSimpleVerbs, verb)) {
        if (extra != 0) return refuse("takes no words");
        request.type = simple->type;
        return request;
    }
    if (const SimpleVerb* list = Find(kListVerbs, verb)) {
        if (extra > 1) return refuse("takes at most a count");
        // With no word the count is kDefaultListCount (1024); "5" gives 5, while "-1" and "7x"
        // fail the unsigned parse and are refused.
        const std::optional<uint32_t> count = extra == 0 ? kDefaultListCount : ParseNumber<uint32_t>(words[1]);
        if (!count) return refuse("the count is not a number");
        request.type = list->type;
        // The tests expect a count above 1024, such as 5000, to come out of this encoder as 1024.
        request.payload = EncodeMaxCountPayload(*count);
        return request;
    }
    if (const SimpleVerb* toggle = Find(kSwitchVerbs, verb)) {
        // Exactly one word must follow, so the verb alone, two words, or a word such as "maybe"
        // are all refused.
        const std::optional<bool> on = extra == 1 ? ParseSwitch(words[1]) : std::nullopt;
        if (!on) return refuse("takes on or off");
        request.type = toggle->type;
        // The tests expect one byte, 1 for on and 0 for off.
        WritePayloadBool(request.payload, *on);
        return request;
    }
    if (verb == "display-preferences") {
        // Exactly two words must follow; only the switch is checked here, and the language word is
        // passed on as it is.
        const std::optional<bool> show = extra == 2 ? ParseSwitch(words[2]) : std::nullopt;
        if (!show) return refuse("takes a language and on or off");
        request.type = Type::SetDisplayPreferences;
        request.payload = EncodeDesktopDisplayPreferences({words[1], *show});
        // An empty payload from the encoder means it could not encode these preferences, so
        // nothing is sent.
        if (request.payload.empty()) return refuse("the preferences do not fit a request");
        return request;
    }
    if (verb == "pause") {
        if (extra != 1) return refuse("takes a deadline");
        // A leading '+' makes the deadline relative to nowUnixSeconds: with now at 1700000000,
        // "+600" becomes 1700000600. Without '+', the number is used as it is, so a negative value
        // such as -1 is accepted; "+-5" parses to -5 and is refused.
        const bool relative = !words[1].empty() && words[1][0] == '+';
        const std::optional<int64_t> number = ParseNumber<int64_t>(relative ? words[1].substr(1) : words[1]);
        if (!number || (relative && *number < 0)) return refuse("the deadline is not a number");
        request.type = Type::SetProtectionPause;
        WritePayloadI64(request.payload, relative ? nowUnixSeconds + *number : *number);
        return request;
    }
    if (verb == "set-configuration") {
        if (extra == 0) return refuse("takes FIELD=VALUE words");
        // Each word is split at its first '=', so a value may itself contain '=' and "language="
        // gives an empty value.
        for (size_t i = 1; i < words.size(); ++i) {
            const size_t equals = words[i].find('=');
            if (equals == std::string::npos) return refuse("'" + words[i] + "' is not FIELD=VALUE");
            request.configurationFields.emplace_back(words[i].substr(0, equals), words[i].substr(equals + 1));
        }
        // The fields are checked here already, so that nothing is asked of the agent for a typo.
        AgentConfiguration probe;
        std::string why;
        if (!ApplyConfigurationFields(request.configurationFields, probe, why)) return refuse(why);
        request.type = Type::SetAgentConfiguration;
        return request;
    }
    // Words that reach this point match no verb, and nothing is built for them.
    error = "unknown verb " + verb;
    return std::nullopt;
}

// Applies the fields in order, so a field given twice keeps its last value. It stops at the first
// bad field, and the fields before it stay applied to the configuration.
bool ApplyConfigurationFields(const std::vector<std::pair<std::string, std::string>>& fields,
                              AgentConfiguration& configuration, std::string& error) {
    for (const auto& entry : fields) {
        const std::string& field = entry.first;
        const std::string& value = entry.second;
        // Writes the target only when the word is a valid switch, so a bad value leaves the field
        // as it was.
        const auto setSwitch = [&](bool& target) {
            const std::optional<bool> on = ParseSwitch(value);
            if (on) target = *on;
            return on.has_value();
        };
        bool good = true;
        if (field == "debug") {
            good = setSwitch(configuration.debugMode);
        } else if (field == "verbose") {
            good = setSwitch(configuration.verboseMode);
        } else if (field == "notifications") {
            good = setSwitch(configuration.showBlockNotifications);
        } else if (field == "language") {
            // Any text is accepted as the language, including an empty one.
            configuration.languageCode = value;
        } else if (field == "paused-until") {
            const std::optional<int64_t> deadline = ParseNumber<int64_t>(value);
            if (deadline) configuration.localProtectionPausedUntilUnixSeconds = *deadline;
            good = deadline.has_value();
        } else {
            error = "unknown field " + field;
            return false;
        }
        if (!good) {
            error = "bad value for " + field + ": " + value;
            return false;
        }
    }
    return true;
}

std::string DescribeAnswer(Type type, const std::vector<uint8_t>& payload) {
    switch (type) {
        case Type::GetAgentStatus: {
            AgentStatus status;
            return DecodeAgentStatus(payload, status) ? StatusLines(status) : Undecodable(payload);
        }
        case Type::GetAgentConfiguration: {
            AgentConfiguration configuration;
            return DecodeAgentConfiguration(payload, configuration) ? ConfigurationLines(configuration)
                                                                    : Undecodable(payload);
        }
        case Type::GetStatistics: {
            StatisticsSnapshot statistics;
            if (!DecodeStatisticsSnapshot(payload, statistics)) return Undecodable(payload);
            return "knownThreatCount=" + std::to_string(statistics.knownThreatCount) +
                   "\nfetchedAtUnixSeconds=" + std::to_string(statistics.fetchedAtUnixSeconds) + "\n";
        }
        case Type::GetServiceAutostart: {
            bool enabled = false;
            return DecodePayloadBool(payload, enabled) ? std::string("enabled=") + Flag(enabled) + "\n"
                                                       : Undecodable(payload);
        }
        // The diagnostics payload is printed as raw text, with no decoding.
        case Type::GetSupportDiagnostics:
            return std::string(payload.begin(), payload.end()) + "\n";
        case Type::GetRecentBlockedConnections:
        case Type::GetBlockHistory:
            return ListLines<BlockedConnectionRecord>(payload, DecodeBlockedConnectionList, BlockLine);
        case Type::GetLogEntries:
            return ListLines<LogEntry>(payload, DecodeLogEntryList, [](const LogEntry& entry) {
                return "time=" + std::to_string(entry.unixTimestamp) +
                       " severity=" + std::to_string(static_cast<uint32_t>(entry.severity)) +
                       " category=" + entry.category + " message=" + entry.message;
            });
        case Type::GetActiveQuarantines:
            return ListLines<ActiveQuarantineRecord>(
                payload, DecodeActiveQuarantineList, [](const ActiveQuarantineRecord& record) {
                    return "address=" + record.remoteAddress +
                           " quarantinedAt=" + std::to_string(record.quarantinedAtUnixSeconds) +
                           " expiresAt=" + std::to_string(record.expiresAtUnixSeconds) +
                           " failures=" + std::to_string(record.observedFailureCount) + "/" +
                           std::to_string(record.failureThreshold) + " source=" + record.source +
                           " enforced=" + Flag(record.enforcementApplied) + " reason=" + record.reason;
                });
        // Types whose answers have no fields here, such as ping, sync and the setters, print
        // nothing for an empty payload and the undecodable line for any bytes.
        default:
            return payload.empty() ? std::string() : Undecodable(payload);
    }
}

std::string DescribeEvent(const AgentEvent& event) {
    // The name is looked up by the kind's number, so the order of these names follows that
    // numbering.
    static constexpr const char* kKinds[] = {
        "StatusUpdated",          "ProtectionStateChanged",  "Reserved",
        "SettingsUpdated",        "ProtectionUpdateStarted", "ProtectionUpdateCompleted",
        "ProtectionUpdateFailed", "ConnectionBlocked",       "ServiceStopping",
        "LogEntryAdded"};
    const auto kind = static_cast<uint32_t>(event.kind);
    // A kind number past the end of the table prints "Unknown" and is never used as an index.
    std::string line = std::string("event kind=") + (kind < std::size(kKinds) ? kKinds[kind] : "Unknown");
    // Each optional part is appended only when the event carries it, always in this order.
    if (event.status) {
        line += " protectionState=" + std::to_string(static_cast<uint32_t>(event.status->protectionState)) +
                " syncState=" + std::to_string(static_cast<uint32_t>(event.status->syncState)) +
                " statusText=" + event.status->statusText;
    }
    if (event.statistics) line += " knownThreatCount=" + std::to_string(event.statistics->knownThreatCount);
    if (event.blockNotice) line += " " + BlockLine(*event.blockNotice);
    if (event.logEntry) line += " log=" + event.logEntry->message;
    if (!event.message.empty()) line += " message=" + event.message;
    // One event, one line: a line break inside a text would split it.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

}  // namespace qvsky::tools
