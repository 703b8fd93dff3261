// How a configuration the desktop just sent or read back shows in the cached status before the
// agent reports again: the notification and diagnostic flags, and the pause with the protection
// state it implies.
#pragma once

#include <cstdint>
#include <string>

#include "contract/records.h"

namespace qvsky::desktop {

// 1 "Protected", 2 "Not Protected", 3 "Starting", 4 "Stopping", 5 "Degraded", 6 "Paused", else "Unknown".
std::string ProtectionStateWord(agent_contract::ProtectionState state);

// S with C's flags and pause as of now: a pause turns protected, starting or degraded into paused;
// its end turns paused into protected or, without enforcement, degraded. Other states stay.
agent_contract::AgentStatus ProjectConfigurationIntoStatus(agent_contract::AgentStatus status,
                                                           const agent_contract::AgentConfiguration& configuration,
                                                           int64_t nowUnixSeconds);
// The same at the current system time.
agent_contract::AgentStatus ProjectConfigurationIntoStatus(agent_contract::AgentStatus status,
                                                           const agent_contract::AgentConfiguration& configuration);

}  // namespace qvsky::desktop
