// The names of the two agent-contract pipes, without the \\.\pipe\ prefix (the platform adds it).
#pragma once

namespace qvsky::agent_contract {

inline constexpr char kControlPipeName[] = "QVSkyAPI.AgentContract.Control";
inline constexpr char kEventPipeName[] = "QVSkyAPI.AgentContract.Events";

}  // namespace qvsky::agent_contract
