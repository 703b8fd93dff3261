/*
 * Reads JSON text into the fake agent's records, member by member, over the values already
 * present. Parse parses with exceptions turned off and wraps the document in a Members reader. It
 * then hands that reader to a Read* function, which names each member of one record and calls the
 * typed reader for it. Nested objects and lists get a new Members whose path grows with the member
 * name. A wrong type or out-of-range value throws BadMember carrying that path, and Parse turns it
 * into false plus the message. The work happens on a copy, so the caller's record changes only
 * when the whole document is accepted.
 */
#include "tools/fake_agent_service/fake_agent_state.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qvsky::tools {
namespace {

using nlohmann::json;
using namespace agent_contract;

// A refusal that names the member, thrown inside the reader and turned into its error text.
struct BadMember : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object; every read names `path.member` when it refuses.
class Members {
public:
    // At the top level the path is empty, so a non-object document is reported as "document:
    // expected an object".
    Members(const json& object, std::string path) : object_(object), path_(std::move(path)) {
        if (!object_.is_object()) throw BadMember(Name("") + "expected an object");
    }

    // Like every reader here, an absent member leaves out unchanged, and only a present member of
    // the wrong type is refused.
    void Text(const char* member, std::string& out) const {
        if (const json* value = Find(member)) {
            if (!value->is_string()) throw BadMember(Name(member) + "expected a text");
            out = value->get<std::string>();
        }
    }
    void Flag(const char* member, bool& out) const {
        if (const json* value = Find(member)) {
            if (!value->is_boolean()) throw BadMember(Name(member) + "expected true or false");
            out = value->get<bool>();
        }
    }
    // Unsigned targets need a non-negative JSON integer no larger than the type's maximum, so -1
    // for a count is refused as "expected an unsigned number in range".
    template <typename Number>
    void Integer(const char* member, Number& out) const {
        if (const json* value = Find(member)) {
            if (!value->is_number_integer()) throw BadMember(Name(member) + "expected a whole number");
            if constexpr (std::is_signed_v<Number>) {
                out = value->get<Number>();
            } else {
                if (value->is_number_unsigned() && value->get<uint64_t>() <= std::numeric_limits<Number>::max()) {
                    out = static_cast<Number>(value->get<uint64_t>());
                } else {
                    throw BadMember(Name(member) + "expected an unsigned number in range");
                }
            }
        }
    }
    // Reads through a uint32_t seeded with the current value, so an absent member keeps it;
    // highest is inclusive, so protectionState 6 passes and 7 is "out of range".
    template <typename Enum>
    void Enumeration(const char* member, Enum& out, uint32_t highest) const {
        uint32_t value = static_cast<uint32_t>(out);
        Integer(member, value);
        if (value > highest) throw BadMember(Name(member) + "out of range");
        out = static_cast<Enum>(value);
    }
    // A present list replaces the old one completely, and each element starts from a default
    // Record; element paths look like "logEntries[1].".
    template <typename Record>
    void List(const char* member, std::vector<Record>& out, void (*read)(const Members&, Record&)) const {
        const json* value = Find(member);
        if (value == nullptr) return;
        if (!value->is_array()) throw BadMember(Name(member) + "expected a list");
        out.clear();
        for (size_t i = 0; i < value->size(); ++i) {
            Record record;
            read(Members((*value)[i], path_ + member + "[" + std::to_string(i) + "]."), record);
            out.push_back(std::move(record));
        }
    }
    // Reads into the existing record, so a nested object changes only the members it names; a
    // non-object value is refused by the Members constructor.
    template <typename Record>
    void Object(const char* member, Record& out, void (*read)(const Members&, Record&)) const {
        if (const json* value = Find(member)) read(Members(*value, path_ + member + "."), out);
    }

private:
    const json* Find(const char* member) const {
        const auto found = object_.find(member);
        return found == object_.end() ? nullptr : &*found;
    }
    // Drops a trailing '.', so a refused nested object reads "status: " instead of "status.: "; an
    // empty path names "document".
    std::string Name(const char* member) const {
        std::string name = path_ + member;
        if (!name.empty() && name.back() == '.') name.pop_back();
        return (name.empty() ? std::string("document") : name) + ": ";
    }

    // Only a reference is kept: each Members must not outlive the json value it reads, which holds
    // for the temporaries built in List and Object.
    const json& object_;
    const std::string path_;
};

// Every member is optional; when several are bad, the first one read here is the one reported.
void ReadStatus(const Members& m, AgentStatus& s) {
    m.Enumeration("protectionState", s.protectionState, 6);
    m.Enumeration("syncState", s.syncState, 3);
    m.Enumeration("updateState", s.updateState, 6);
    m.Enumeration("deviceIdentityState", s.deviceIdentityState, 2);
    m.Flag("agentRunning", s.agentRunning);
    m.Flag("enforcementAvailable", s.enforcementAvailable);
    m.Flag("notificationsEnabled", s.notificationsEnabled);
    m.Flag("debugMode", s.debugMode);
    m.Flag("verboseMode", s.verboseMode);
    m.Flag("reservedFlag", s.reservedFlag);
    m.Flag("launchAtStartupSupported", s.launchAtStartupSupported);
    m.Flag("launchAtStartupEnabled", s.launchAtStartupEnabled);
    m.Integer("activeQuarantineCount", s.activeQuarantineCount);
    m.Integer("pendingQuarantineCount", s.pendingQuarantineCount);
    m.Integer("rdpBruteForceQuarantineCount", s.rdpBruteForceQuarantineCount);
    m.Integer("protectionPausedUntilUnixSeconds", s.protectionPausedUntilUnixSeconds);
    m.Integer("lastUpdateCheckAtUnixSeconds", s.lastUpdateCheckAtUnixSeconds);
    m.Integer("lastSuccessfulUpdateCheckAtUnixSeconds", s.lastSuccessfulUpdateCheckAtUnixSeconds);
    m.Flag("protectionPauseAllowed", s.protectionPauseAllowed);
    m.Integer("protectionPauseMaxSeconds", s.protectionPauseMaxSeconds);
    m.Flag("protectionPauseIndefiniteAllowed", s.protectionPauseIndefiniteAllowed);
    m.Text("statusText", s.statusText);
    m.Text("platformAgentName", s.platformAgentName);
    m.Text("agentVersion", s.agentVersion);
    m.Text("deviceIdentity", s.deviceIdentity);
    m.Text("availableUpdateVersion", s.availableUpdateVersion);
}

void ReadConfiguration(const Members& m, AgentConfiguration& c) {
    m.Text("clientCredential", c.clientCredential);
    m.Flag("debugMode", c.debugMode);
    m.Flag("verboseMode", c.verboseMode);
    m.Text("languageCode", c.languageCode);
    m.Flag("showBlockNotifications", c.showBlockNotifications);
    m.Integer("localProtectionPausedUntilUnixSeconds", c.localProtectionPausedUntilUnixSeconds);
}

void ReadStatistics(const Members& m, StatisticsSnapshot& s) {
    m.Integer("fetchedAtUnixSeconds", s.fetchedAtUnixSeconds);
    m.Integer("knownThreatCount", s.knownThreatCount);
}

void ReadBlock(const Members& m, BlockedConnectionRecord& r) {
    m.Integer("unixTimestamp", r.unixTimestamp);
    m.Enumeration("direction", r.direction, 2);
    m.Text("address", r.address);
    m.Text("hostname", r.hostname);
    m.Text("reason", r.reason);
    m.Text("countryCode", r.countryCode);
    m.Text("countryName", r.countryName);
    m.Text("blockType", r.blockType);
    m.Integer("count", r.count);
}

void ReadLogEntry(const Members& m, LogEntry& e) {
    m.Enumeration("severity", e.severity, 2);
    m.Integer("unixTimestamp", e.unixTimestamp);
    m.Text("category", e.category);
    m.Text("message", e.message);
}

void ReadQuarantine(const Members& m, ActiveQuarantineRecord& q) {
    m.Integer("quarantinedAtUnixSeconds", q.quarantinedAtUnixSeconds);
    m.Integer("expiresAtUnixSeconds", q.expiresAtUnixSeconds);
    m.Integer("lastFailureAtUnixSeconds", q.lastFailureAtUnixSeconds);
    m.Text("remoteAddress", q.remoteAddress);
    m.Text("reasonCode", q.reasonCode);
    m.Text("reason", q.reason);
    m.Text("source", q.source);
    m.Integer("observedFailureCount", q.observedFailureCount);
    m.Integer("failureThreshold", q.failureThreshold);
    m.Integer("ruleId", q.ruleId);
    m.Flag("enforcementApplied", q.enforcementApplied);
}

// Nested objects merge into the current values, while the four lists replace theirs whenever they
// are present.
void ReadState(const Members& m, FakeAgentState& state) {
    m.Object("status", state.status, &ReadStatus);
    m.Object("configuration", state.configuration, &ReadConfiguration);
    m.Object("statistics", state.statistics, &ReadStatistics);
    m.Flag("autostart", state.autostart);
    m.List("recentBlockedConnections", state.recentBlockedConnections, &ReadBlock);
    m.List("blockHistory", state.blockHistory, &ReadBlock);
    m.List("logEntries", state.logEntries, &ReadLogEntry);
    m.List("activeQuarantines", state.activeQuarantines, &ReadQuarantine);
    m.Text("supportDiagnostics", state.supportDiagnostics);
}

template <typename Record>
bool Parse(std::string_view text, Record& out, void (*read)(const Members&, Record&), std::string& error) {
    // With exceptions off, a syntax error gives a discarded value instead of throwing.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        error = "document: not JSON";
        return false;
    }
    // Reading into a copy keeps out untouched whenever a member throws partway through.
    Record record = out;
    try {
        read(Members(document, ""), record);
    } catch (const BadMember& refused) {
        error = refused.what();
        return false;
    }
    out = std::move(record);
    return true;
}

}  // namespace

// Members not set here keep AgentStatus's own initial values.
AgentStatus FakeAgentState::DefaultStatus() {
    AgentStatus status;
    status.protectionState = ProtectionState::Protected;
    status.agentRunning = true;
    status.enforcementAvailable = true;
    status.launchAtStartupSupported = true;
    status.statusText = "Protected";
    status.platformAgentName = "QVSkyAPI";
    status.agentVersion = "4.0.6.0";
    return status;
}

// The three entry points differ only in the record type and the reader that fills it.
bool ParseFakeAgentState(std::string_view json, FakeAgentState& state, std::string& error) {
    return Parse(json, state, &ReadState, error);
}

bool ParseFakeAgentStatus(std::string_view json, AgentStatus& status, std::string& error) {
    return Parse(json, status, &ReadStatus, error);
}

bool ParseFakeAgentConfiguration(std::string_view json, AgentConfiguration& configuration, std::string& error) {
    return Parse(json, configuration, &ReadConfiguration, error);
}

}  // namespace qvsky::tools
