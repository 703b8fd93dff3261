// The two block-event fields that travel as texts (in the block history file and in the enriched
// records) and are read back into a BlockedConnectionRecord: the country code and the direction word;
// and the form the block history gives every text, which the service writes and the desktop compares
// an event's record in, so that the event and the history's copy of one block agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contract/enums.h"

namespace qvsky::agent_contract {

// Trimmed; an empty text is a valid (empty) code; exactly two ASCII letters give them upper-cased,
// except "XX"; anything else gives no value.
std::optional<std::string> NormalizeCountryCode(std::string_view text);

// Trimmed and lower-cased: "inbound" Inbound, "outbound" Outbound, anything else Unknown.
BlockDirection ParseBlockDirection(std::string_view text);

// "|", LF, CR and every other byte below 0x20 become a space; bytes from 0x80 up stay.
std::string SanitizeHistoryField(std::string_view text);

// A text as the block history reads it back: sanitised, then trimmed of ASCII white space.
std::string HistoryFieldText(std::string_view text);

// The words that ParseBlockDirection reads back as Inbound and Outbound.
inline constexpr std::string_view kInboundWord = "inbound";
inline constexpr std::string_view kOutboundWord = "outbound";

}  // namespace qvsky::agent_contract
