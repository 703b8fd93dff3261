// Encoders of the request payloads that clients send on the control pipe. Each answers an empty
// sequence when a bound would be passed, and the client then sends nothing.
#pragma once

#include <cstdint>

#include "contract/payload_writer.h"
#include "contract/records.h"

namespace qvsky::agent_contract {

// The normalised language text, then the block-notification flag.
PayloadBytes EncodeDesktopDisplayPreferences(const DesktopDisplayPreferences& preferences);

// The u32 maximum count of a list request, clamped to the 1024 records a list may hold.
PayloadBytes EncodeMaxCountPayload(uint32_t maxCount);

}  // namespace qvsky::agent_contract
