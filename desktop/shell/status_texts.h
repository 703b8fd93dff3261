// Pure text functions of the desktop shell: time texts, the country-flag resource path, the reason
// text of a block, a fallback for empty or "unknown" values, and the tests that sort agent and
// error messages into the few kinds the desktop shows a text of its own for. The agent's wording
// itself is never shown. No state, no locks: any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvsky::desktop {

std::string TrimmedCopy(std::string_view text);
// Only the bytes A to Z change, whatever the process's locale.
std::string ToLowerAscii(std::string_view text);
std::string ToLowerTrimmed(std::string_view text);
// The trimmed value, or the fallback when it is empty or "unknown" in any letter case.
std::string TextOrFallback(std::string_view value, std::string_view fallback);

// Local time of the computer's zone; "-" for 0, negative and unconvertible times.
std::string FormatTimeOfDay(int64_t unixSeconds);  // "%H:%M:%S"
std::string FormatDateTime(int64_t unixSeconds);   // "%Y-%m-%d %H:%M:%S"

// ":/images/flags/<code>.png" with the trimmed, lower-cased code; empty for no code or "xx".
std::string CountryFlagResourcePath(std::string_view countryCode);
// The reason shown for a block, from its block type ("domain", "ip", anything else).
std::string BlockReasonText(std::string_view blockType, std::string_view language);

// Each test compares the trimmed, lower-cased message.
bool IsAgentUnavailableMessage(std::string_view message);
bool IsControlChannelUnavailableMessage(std::string_view message);
bool IsAgentManagerOpenFailureMessage(std::string_view message);
bool IsAgentManagerUnavailableMessage(std::string_view message);
bool IsAgentControlFailureMessage(std::string_view message);
bool IsProtectionStateWord(std::string_view message);
bool IsConfigurationWriteFailureMessage(std::string_view message);
bool IsConfigurationTooLargeMessage(std::string_view message);

}  // namespace qvsky::desktop
