// The verbs of the command-line client: each names one control request of the agent contract and
// how its words become the request's payload, and how the answer's payload is printed.
//   ping | status | configuration | statistics | diagnostics | autostart | sync
//   recent-blocks [COUNT] | block-history [COUNT] | log-entries [COUNT] | quarantines [COUNT]
//   protection on|off | set-autostart on|off | display-preferences LANGUAGE on|off
//   pause DEADLINE (Unix seconds; +SECONDS from now; -1 until resumed; 0 resumes)
//   set-configuration FIELD=VALUE... (debug, verbose, language, notifications, paused-until; the
//                                     other fields keep what the agent answers)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/frame.h"
#include "contract/records.h"

namespace qvsky::tools {

namespace ipc = agent_contract::windows_ipc;

inline constexpr uint32_t kDefaultListCount = 1024;

struct ClientRequest {
    ipc::AgentMessageType type = ipc::AgentMessageType::Ping;
    std::vector<uint8_t> payload;
    // set-configuration: the fields to change in the configuration the agent answers first; the
    // payload is made from that configuration.
    std::vector<std::pair<std::string, std::string>> configurationFields;
};

// The request of a verb and its words; nothing (and the reason) when they do not make one.
std::optional<ClientRequest> ParseClientRequest(const std::vector<std::string>& words, int64_t nowUnixSeconds,
                                                std::string& error);

// Applies set-configuration's fields; false (and the reason) on an unknown field or a bad value.
bool ApplyConfigurationFields(const std::vector<std::pair<std::string, std::string>>& fields,
                              agent_contract::AgentConfiguration& configuration, std::string& error);

// The answer's payload as lines of text ("field=value", or one line per record of a list).
std::string DescribeAnswer(ipc::AgentMessageType type, const std::vector<uint8_t>& payload);

// One event as one line.
std::string DescribeEvent(const agent_contract::AgentEvent& event);

}  // namespace qvsky::tools
