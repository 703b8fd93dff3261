/*
 * Puts agent-contract records into canonical form. Texts are trimmed of ASCII whitespace, the
 * language tag is reduced to one of two values, and negative times become fixed sentinels.
 * Dependent status fields are also made consistent with each other. Each normaliser takes its
 * record by value and returns the changed copy, and NormalizeAgentEvent applies the others to each
 * section an event carries.
 */
#include "contract/normalizers.h"

#include "contract/ascii_whitespace.h"

namespace qvsky::agent_contract {
namespace {

// Replaces the text with the trimmed copy. The tests show space, tab, CR, LF, VT and FF are all
// removed at both ends.
void Trim(std::string& text) { text = TrimAsciiWhitespace(text); }

// Only A to Z are changed and no locale is consulted, so every other byte, including non-ASCII
// ones, passes through unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string NormalizeLanguageTag(std::string_view tag) {
    const std::string trimmed = TrimAsciiWhitespace(tag);
    // Only the first two characters after trimming are compared. "svenska" therefore gives sv_SE,
    // while "xsv" and "s" give en_GB.
    const bool swedish = trimmed.size() >= 2 && LowerAscii(trimmed[0]) == 's' && LowerAscii(trimmed[1]) == 'v';
    return swedish ? "sv_SE" : "en_GB";
}

AgentConfiguration NormalizeAgentConfiguration(AgentConfiguration configuration) {
    Trim(configuration.clientCredential);
    configuration.languageCode = NormalizeLanguageTag(configuration.languageCode);
    // Any negative pause end collapses to -1, so INT64_MIN becomes -1. Zero and positive values
    // are kept.
    if (configuration.localProtectionPausedUntilUnixSeconds < 0)
        configuration.localProtectionPausedUntilUnixSeconds = -1;
    return configuration;
}

AgentStatus NormalizeAgentStatus(AgentStatus status) {
    if (status.protectionPausedUntilUnixSeconds < 0) status.protectionPausedUntilUnixSeconds = -1;
    // The last check is clamped before the comparison below uses it. A last check of -5 becomes 0,
    // and a success time of 10 is then later than 0, so it is reset to 0.
    if (status.lastUpdateCheckAtUnixSeconds < 0) status.lastUpdateCheckAtUnixSeconds = 0;
    if (status.lastSuccessfulUpdateCheckAtUnixSeconds < 0 ||
        status.lastSuccessfulUpdateCheckAtUnixSeconds > status.lastUpdateCheckAtUnixSeconds) {
        status.lastSuccessfulUpdateCheckAtUnixSeconds = 0;
    }
    if (!status.protectionPauseAllowed) {
        status.protectionPauseMaxSeconds = 0;
        status.protectionPauseIndefiniteAllowed = false;
    }
    Trim(status.statusText);
    Trim(status.platformAgentName);
    Trim(status.agentVersion);
    Trim(status.deviceIdentity);
    Trim(status.availableUpdateVersion);
    // The trim runs first, so an identity of only blanks counts as empty. An empty identity keeps
    // ComputeFailed, and every other state, even one out of range, becomes None.
    if (!status.deviceIdentity.empty()) {
        status.deviceIdentityState = DeviceIdentityState::Present;
    } else if (status.deviceIdentityState != DeviceIdentityState::ComputeFailed) {
        status.deviceIdentityState = DeviceIdentityState::None;
    }
    return status;
}

BlockedConnectionRecord NormalizeBlockedConnectionRecord(BlockedConnectionRecord record) {
    Trim(record.address);
    Trim(record.hostname);
    Trim(record.reason);
    Trim(record.countryCode);
    Trim(record.countryName);
    Trim(record.blockType);
    return record;
}

LogEntry NormalizeLogEntry(LogEntry entry) {
    Trim(entry.category);
    Trim(entry.message);
    return entry;
}

ActiveQuarantineRecord NormalizeActiveQuarantineRecord(ActiveQuarantineRecord record) {
    Trim(record.remoteAddress);
    Trim(record.reasonCode);
    Trim(record.reason);
    Trim(record.source);
    return record;
}

AgentEvent NormalizeAgentEvent(AgentEvent event) {
    Trim(event.message);
    // Each present section is moved into its normaliser and the result is assigned back.
    // Statistics and kind are not touched, and absent sections stay absent.
    if (event.status) event.status = NormalizeAgentStatus(std::move(*event.status));
    if (event.configuration) event.configuration = NormalizeAgentConfiguration(std::move(*event.configuration));
    if (event.blockNotice) event.blockNotice = NormalizeBlockedConnectionRecord(std::move(*event.blockNotice));
    if (event.logEntry) event.logEntry = NormalizeLogEntry(std::move(*event.logEntry));
    return event;
}

}  // namespace qvsky::agent_contract
