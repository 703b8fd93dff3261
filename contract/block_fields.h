// The two block-event fields that travel as texts (in the block history file and in the enriched
// records) and are read back into a BlockedConnectionRecord: the country code and the direction word.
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

// The words that ParseBlockDirection reads back as Inbound and Outbound.
inline constexpr std::string_view kInboundWord = "inbound";
inline constexpr std::string_view kOutboundWord = "outbound";

}  // namespace qvsky::agent_contract
