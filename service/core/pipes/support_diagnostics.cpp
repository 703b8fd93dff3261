/*
 * Builds a plain-text report of key=value lines grouped under bracketed section headers: a title
 * line and timestamp, then agent status, configuration, statistics, metadata, logs, two
 * blocked-connection lists and active quarantines, in that fixed order. Free-text values go
 * through WriteReportString and RedactDiagnosticValue; enum names, booleans and numbers are
 * written as they stand by the other writers. List sections begin with a count line, then one
 * group of keys per element, named by prefix, zero-based index and field.
 */
#include "service/core/pipes/support_diagnostics.h"

#include <sstream>

#include "service/core/pipes/diagnostics_redaction.h"

namespace qvsky::service {
namespace {

using namespace agent_contract;

// Each mapper turns an enum into fixed text; a value outside the listed cases gets the default
// text rather than a number.
std::string_view ProtectionStateText(ProtectionState state) {
    switch (state) {
        case ProtectionState::Protected:
            return "Protected";
        case ProtectionState::NotProtected:
            return "Not Protected";
        case ProtectionState::Starting:
            return "Starting";
        case ProtectionState::Stopping:
            return "Stopping";
        case ProtectionState::Degraded:
            return "Degraded";
        case ProtectionState::Paused:
            return "Paused";
        default:
            return "Unknown";
    }
}

// Every unlisted value, not only an idle one, is reported as Idle.
std::string_view SyncStateText(SyncState state) {
    switch (state) {
        case SyncState::Running:
            return "Running";
        case SyncState::Succeeded:
            return "Succeeded";
        case SyncState::Failed:
            return "Failed";
        default:
            return "Idle";
    }
}

std::string_view UpdateStateText(UpdateState state) {
    switch (state) {
        case UpdateState::Checking:
            return "Checking";
        case UpdateState::Current:
            return "Current";
        case UpdateState::Available:
            return "Available";
        case UpdateState::Downloading:
            return "Downloading";
        case UpdateState::Ready:
            return "Ready";
        case UpdateState::Failed:
            return "Failed";
        default:
            return "Unknown";
    }
}

std::string_view DirectionText(BlockDirection direction) {
    switch (direction) {
        case BlockDirection::Inbound:
            return "Inbound";
        case BlockDirection::Outbound:
            return "Outbound";
        default:
            return "Unknown";
    }
}

// Any severity other than Warning or Error, including an unlisted one, is reported as Info.
std::string_view SeverityText(LogSeverity severity) {
    switch (severity) {
        case LogSeverity::Warning:
            return "Warning";
        case LogSeverity::Error:
            return "Error";
        default:
            return "Info";
    }
}

// Booleans become the literal words true or false, written without redaction.
void WriteBool(std::ostream& out, std::string_view key, bool value) {
    WriteReportText(out, key, value ? "true" : "false");
}

// ElementKey("entry.", 3, "message") gives "entry.3.message"; the index is the element's position
// in its vector.
std::string ElementKey(std::string_view prefix, size_t index, std::string_view field) {
    return std::string(prefix) + std::to_string(index) + "." + std::string(field);
}

// The section name is written verbatim; every caller in this file passes a fixed name.
void WriteSection(std::ostream& out, std::string_view name) { out << '[' << name << "]\n"; }

// Names, versions, identity and status text are free text and pass through redaction; states use
// the mappers and timestamps are raw Unix seconds.
void WriteAgent(std::ostream& out, const AgentStatus& s) {
    WriteSection(out, "agent");
    WriteReportString(out, "platformAgentName", s.platformAgentName);
    WriteReportString(out, "agentVersion", s.agentVersion);
    WriteReportString(out, "deviceIdentity", s.deviceIdentity);
    WriteBool(out, "agentRunning", s.agentRunning);
    WriteBool(out, "enforcementAvailable", s.enforcementAvailable);
    WriteReportText(out, "protectionState", ProtectionStateText(s.protectionState));
    WriteReportText(out, "syncState", SyncStateText(s.syncState));
    WriteReportText(out, "updateState", UpdateStateText(s.updateState));
    WriteReportInt64(out, "lastUpdateCheckAtUnixSeconds", s.lastUpdateCheckAtUnixSeconds);
    WriteReportInt64(out, "lastSuccessfulUpdateCheckAtUnixSeconds", s.lastSuccessfulUpdateCheckAtUnixSeconds);
    WriteReportString(out, "availableUpdateVersion", s.availableUpdateVersion);
    WriteReportString(out, "statusText", s.statusText);
    WriteBool(out, "notificationsEnabled", s.notificationsEnabled);
    WriteBool(out, "launchAtStartupSupported", s.launchAtStartupSupported);
    WriteBool(out, "launchAtStartupEnabled", s.launchAtStartupEnabled);
    WriteReportUnsigned(out, "activeQuarantineCount", s.activeQuarantineCount);
    WriteReportUnsigned(out, "pendingQuarantineCount", s.pendingQuarantineCount);
    WriteReportUnsigned(out, "rdpBruteForceQuarantineCount", s.rdpBruteForceQuarantineCount);
    WriteReportInt64(out, "protectionPausedUntilUnixSeconds", s.protectionPausedUntilUnixSeconds);
    WriteBool(out, "protectionPauseAllowed", s.protectionPauseAllowed);
    WriteReportUnsigned(out, "protectionPauseMaxSeconds", s.protectionPauseMaxSeconds);
    WriteBool(out, "protectionPauseIndefiniteAllowed", s.protectionPauseIndefiniteAllowed);
}

// The client credential itself is never written: only whether one is configured, whatever the
// field holds, so that no caller can put the secret into the copied text.
void WriteConfiguration(std::ostream& out, const AgentConfiguration& c) {
    WriteSection(out, "configuration");
    WriteBool(out, "debugMode", c.debugMode);
    WriteBool(out, "verboseMode", c.verboseMode);
    WriteReportString(out, "languageCode", c.languageCode);
    WriteBool(out, "showBlockNotifications", c.showBlockNotifications);
    WriteReportInt64(out, "localProtectionPausedUntilUnixSeconds", c.localProtectionPausedUntilUnixSeconds);
    // WriteReportText writes the marker as it stands, without passing it through redaction.
    WriteReportText(out, "clientCredential", c.clientCredential.empty() ? "" : kConfiguredCredential);
}

void WriteLogs(std::ostream& out, const std::vector<LogEntry>& entries) {
    WriteSection(out, "logs");
    // The count comes first so a reader knows how many indexed entries follow; an empty list
    // writes only count=0.
    WriteReportUnsigned(out, "count", entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        WriteReportInt64(out, ElementKey("entry.", i, "unixTimestamp"), entries[i].unixTimestamp);
        WriteReportText(out, ElementKey("entry.", i, "severity"), SeverityText(entries[i].severity));
        WriteReportString(out, ElementKey("entry.", i, "category"), entries[i].category);
        WriteReportString(out, ElementKey("entry.", i, "message"), entries[i].message);
    }
}

// Uses the record. prefix like the blocked-connection sections; the section name keeps the two
// apart.
void WriteQuarantines(std::ostream& out, const std::vector<ActiveQuarantineRecord>& records) {
    WriteSection(out, "activeQuarantines");
    WriteReportUnsigned(out, "count", records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const ActiveQuarantineRecord& r = records[i];
        WriteReportString(out, ElementKey("record.", i, "remoteAddress"), r.remoteAddress);
        WriteReportString(out, ElementKey("record.", i, "reasonCode"), r.reasonCode);
        WriteReportString(out, ElementKey("record.", i, "reason"), r.reason);
        WriteReportString(out, ElementKey("record.", i, "source"), r.source);
        WriteReportUnsigned(out, ElementKey("record.", i, "observedFailureCount"), r.observedFailureCount);
        WriteReportUnsigned(out, ElementKey("record.", i, "failureThreshold"), r.failureThreshold);
        WriteBool(out, ElementKey("record.", i, "enforcementApplied"), r.enforcementApplied);
        WriteReportInt64(out, ElementKey("record.", i, "expiresAtUnixSeconds"), r.expiresAtUnixSeconds);
    }
}

}  // namespace

// The unsigned, text and int64 writers emit key=value with no redaction, so they suit only numbers
// and texts produced here.
void WriteReportUnsigned(std::ostream& out, std::string_view key, uint64_t value) {
    out << key << '=' << value << '\n';
}

void WriteReportText(std::ostream& out, std::string_view key, std::string_view value) {
    out << key << '=' << value << '\n';
}

// The single redacting writer: used for every value that comes from status, configuration, logs or
// records.
void WriteReportString(std::ostream& out, std::string_view key, std::string_view value) {
    out << key << '=' << RedactDiagnosticValue(value) << '\n';
}

void WriteReportInt64(std::ostream& out, std::string_view key, int64_t value) { out << key << '=' << value << '\n'; }

// Called twice by the builder under different section names, so both blocked lists share the
// record.N.field layout.
void WriteBlockedConnectionSection(std::ostream& out, std::string_view name,
                                   const std::vector<BlockedConnectionRecord>& records) {
    WriteSection(out, name);
    WriteReportUnsigned(out, "count", records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const BlockedConnectionRecord& r = records[i];
        WriteReportInt64(out, ElementKey("record.", i, "unixTimestamp"), r.unixTimestamp);
        WriteReportText(out, ElementKey("record.", i, "direction"), DirectionText(r.direction));
        WriteReportString(out, ElementKey("record.", i, "address"), r.address);
        WriteReportString(out, ElementKey("record.", i, "hostname"), r.hostname);
        WriteReportString(out, ElementKey("record.", i, "reason"), r.reason);
        WriteReportString(out, ElementKey("record.", i, "countryCode"), r.countryCode);
        WriteReportString(out, ElementKey("record.", i, "blockType"), r.blockType);
        // The record's own count field is written under record.N.count, distinct from the
        // section's count line above.
        WriteReportUnsigned(out, ElementKey("record.", i, "count"), r.count);
    }
}

// The title line comes before any section, so the generation time is the only key outside a
// section.
std::string BuildSupportDiagnosticsReport(const SupportDiagnosticsInput& input) {
    std::ostringstream out;
    out << "QV Skyrampart Support Diagnostics\n";
    WriteReportInt64(out, "generatedAtUnixSeconds", input.generatedAtUnixSeconds);
    WriteAgent(out, input.status);
    WriteConfiguration(out, input.configuration);
    WriteSection(out, "statistics");
    // Statistics are written inline with no helper: just the fetch time and the known threat
    // count.
    WriteReportInt64(out, "fetchedAtUnixSeconds", input.statistics.fetchedAtUnixSeconds);
    WriteReportUnsigned(out, "knownThreatCount", input.statistics.knownThreatCount);
    WriteSection(out, "metadata");
    // Metadata keys are redacted as well as values, since both come from the caller, unlike the
    // fixed keys elsewhere; this section has no count line.
    for (const auto& [key, value] : input.metadata) WriteReportString(out, RedactDiagnosticValue(key), value);
    WriteLogs(out, input.logEntries);
    WriteBlockedConnectionSection(out, "recentBlocks", input.recentBlocks);
    WriteBlockedConnectionSection(out, "blockedConnectionLog", input.blockedConnectionLog);
    // Quarantines come last, after both blocked-connection sections.
    WriteQuarantines(out, input.activeQuarantines);
    return out.str();
}

}  // namespace qvsky::service
