// Bounds shared by every writer and reader of agent-contract payloads. A peer that passes any of
// them is refused rather than trusted, so a reader never allocates more than these allow.
#pragma once

#include <cstddef>

namespace qvsky::agent_contract {

inline constexpr size_t kMaxPayloadSize = 65536;  // a frame payload, a nested block, a whole list
inline constexpr size_t kMaxTextSize = 4096;      // one text field
inline constexpr size_t kMaxListRecords = 1024;   // records in a list payload and its requested count

}  // namespace qvsky::agent_contract
