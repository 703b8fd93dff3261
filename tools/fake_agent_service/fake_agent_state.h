// What the fake agent service answers on its control pipe: every record the pipe serves, read from
// a JSON state file whose missing members take the defaults below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"

namespace qvsky::tools {

struct FakeAgentState {
    agent_contract::AgentStatus status = DefaultStatus();
    agent_contract::AgentConfiguration configuration;
    agent_contract::StatisticsSnapshot statistics;
    bool autostart = false;
    std::vector<agent_contract::BlockedConnectionRecord> recentBlockedConnections;
    std::vector<agent_contract::BlockedConnectionRecord> blockHistory;
    std::vector<agent_contract::LogEntry> logEntries;
    std::vector<agent_contract::ActiveQuarantineRecord> activeQuarantines;
    std::string supportDiagnostics = "QV Skyrampart Support Diagnostics\nagent.available=true\n";

    // A running, protected agent, as the service reports itself.
    static agent_contract::AgentStatus DefaultStatus();
};

// The members of the document over the defaults; false with the offending member named in error
// ("status.protectionState: expected an unsigned number") for anything it cannot take.
bool ParseFakeAgentState(std::string_view json, FakeAgentState& state, std::string& error);
// One record each, for the commands that replace a part of the state.
bool ParseFakeAgentStatus(std::string_view json, agent_contract::AgentStatus& status, std::string& error);
bool ParseFakeAgentConfiguration(std::string_view json, agent_contract::AgentConfiguration& configuration,
                                 std::string& error);

}  // namespace qvsky::tools
