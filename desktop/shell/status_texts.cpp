/*
 * Text helpers for the status display: ASCII trimming and lowercasing, a fallback for blank or
 * "unknown" values, local-time formatting, flag image paths, and block-reason lookup in a
 * language's status texts. A set of classifiers recognises agent error messages by exact match or
 * prefix after the message is trimmed and lowercased. Most of them accept both a platform-agent
 * wording and a service wording of the same message.
 */
#include "desktop/shell/status_texts.h"

#include <ctime>
#include <initializer_list>

#include "contract/ascii_whitespace.h"
#include "desktop/texts/ui_texts.h"
#include "platform/local_time/local_time.h"

namespace qvsky::desktop {
namespace {

using Words = std::initializer_list<std::string_view>;

// Only the message is trimmed and lowercased, so every listed word must already be lowercase. An
// empty list returns false; StartsWithAny below follows the same rules for prefixes.
bool EqualsAny(std::string_view message, Words words) {
    const std::string m = ToLowerTrimmed(message);
    for (std::string_view word : words) {
        if (m == word) return true;
    }
    return false;
}

bool StartsWithAny(std::string_view message, Words prefixes) {
    const std::string m = ToLowerTrimmed(message);
    for (std::string_view prefix : prefixes) {
        if (m.starts_with(prefix)) return true;
    }
    return false;
}

// strftime into 32 bytes, as the desktop has always shown times; a time the zone cannot convert,
// or one that does not fit, gives "-".
std::string FormatLocalTime(int64_t unixSeconds, const char* format) {
    // Zero or a negative time gives "-" without any conversion, so an unset time of 0 shows as
    // "-".
    if (unixSeconds <= 0) return "-";
    const auto local = platform::LocalTimeFromUnix(unixSeconds);
    if (!local) return "-";
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0. The fields not set here stay zero, and the
    // two formats used below read only the set fields.
    fields.tm_year = local->year - 1900;
    fields.tm_mon = local->month - 1;
    fields.tm_mday = local->day;
    fields.tm_hour = local->hour;
    fields.tm_min = local->minute;
    fields.tm_sec = local->second;
    char buffer[32];
    const size_t written = std::strftime(buffer, sizeof buffer, format, &fields);
    // strftime returns 0 when the output plus its terminator does not fit in 32 bytes. The formats
    // here produce 8 and 19 characters for four-digit years.
    if (written == 0) return "-";
    return std::string(buffer, written);
}

}  // namespace

std::string TrimmedCopy(std::string_view text) { return TrimAsciiWhitespace(text); }

// Changes only A to Z, independent of locale; bytes outside ASCII pass through unchanged.
std::string ToLowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string ToLowerTrimmed(std::string_view text) { return ToLowerAscii(TrimmedCopy(text)); }

std::string TextOrFallback(std::string_view value, std::string_view fallback) {
    std::string trimmed = TrimmedCopy(value);
    // "unknown" in any letter case, or text that trims to nothing, gives the fallback. Otherwise
    // the trimmed value is returned with its case kept.
    if (trimmed.empty() || ToLowerAscii(trimmed) == "unknown") return std::string(fallback);
    return trimmed;
}

std::string FormatTimeOfDay(int64_t unixSeconds) { return FormatLocalTime(unixSeconds, "%H:%M:%S"); }

std::string FormatDateTime(int64_t unixSeconds) { return FormatLocalTime(unixSeconds, "%Y-%m-%d %H:%M:%S"); }

// For example, " SE " becomes ":/images/flags/se.png". An empty code or "xx" gives an empty path.
std::string CountryFlagResourcePath(std::string_view countryCode) {
    const std::string code = ToLowerTrimmed(countryCode);
    if (code.empty() || code == "xx") return {};
    return ":/images/flags/" + code + ".png";
}

// The type is matched case-insensitively after trimming, so "Domain" or " IP " match. Any other
// type, including an empty one, gets the generic text.
std::string BlockReasonText(std::string_view blockType, std::string_view language) {
    const StatusTexts& texts = GetStatusTexts(language);
    const std::string type = ToLowerTrimmed(blockType);
    if (type == "domain") return texts.knownThreatDomain;
    if (type == "ip") return texts.knownThreatAddress;
    return texts.knownThreat;
}

bool IsAgentUnavailableMessage(std::string_view message) {
    return EqualsAny(message,
                     {"platform agent not installed or not accessible", "service not installed or not accessible",
                      "access denied querying platform agent status", "access denied querying service status",
                      "failed to query platform agent status", "failed to query service status"}) ||
           StartsWithAny(message, {"cannot access platform agent", "cannot access service"});
}

bool IsControlChannelUnavailableMessage(std::string_view message) {
    return EqualsAny(message, {"agent control channel unavailable", "service control pipe unavailable"});
}

bool IsAgentManagerOpenFailureMessage(std::string_view message) {
    // Matches the bare wording, or the same wording followed by " (error " and whatever detail
    // comes after it.
    return EqualsAny(message, {"failed to open platform agent manager", "failed to open service control manager"}) ||
           StartsWithAny(message, {"failed to open platform agent manager (error ",
                                   "failed to open service control manager (error "});
}

bool IsAgentManagerUnavailableMessage(std::string_view message) {
    return EqualsAny(message, {"platform agent manager not available", "service manager not available"});
}

bool IsAgentControlFailureMessage(std::string_view message) {
    // Every prefix ends in "(error ", so a bare "failed to start service" does not match here.
    return StartsWithAny(
        message, {"failed to open platform agent (error ", "failed to start platform agent (error ",
                  "failed to stop platform agent (error ", "failed to change launch-at-startup setting (error ",
                  "failed to open service (error ", "failed to start service (error ", "failed to stop service (error ",
                  "failed to change autostart for service (error "});
}

bool IsProtectionStateWord(std::string_view message) {
    return EqualsAny(message, {"protected", "starting", "stopping", "not protected", "degraded", "paused", "unknown"});
}

bool IsConfigurationWriteFailureMessage(std::string_view message) {
    // The prefix ends at the colon, so any path after it matches.
    return StartsWithAny(message, {"failed to open configuration file for writing:"});
}

bool IsConfigurationTooLargeMessage(std::string_view message) {
    return EqualsAny(message, {"configuration exceeds shared agent ipc bounds"});
}

}  // namespace qvsky::desktop
