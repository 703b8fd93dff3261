// The control pipe's request handler: checks a request, calls the operation its message type names
// and builds the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "contract/frame.h"
#include "contract/log_entry.h"
#include "contract/records.h"

namespace qvsky::service {

namespace ipc = agent_contract::windows_ipc;

using ControlRequestHandler =
    std::function<ipc::ControlResponse(const ipc::FrameHeader& header, std::span<const uint8_t> payload)>;

// One operation per served message type. Every one may be called from several workers at once.
struct ControlRequestHandlers {
    std::function<agent_contract::AgentStatus()> getAgentStatus;                           // 2
    std::function<agent_contract::AgentConfiguration()> getAgentConfiguration;             // 3
    std::function<bool(const agent_contract::AgentConfiguration&)> setAgentConfiguration;  // 4
    std::function<bool(bool enabled)> setProtectionEnabled;                                // 7
    std::function<bool(bool& automatic)> getServiceAutostart;                              // 8
    std::function<bool(bool automatic)> setServiceAutostart;                               // 9
    std::function<bool()> requestSync;                                                     // 10
    std::function<agent_contract::StatisticsSnapshot()> getStatistics;                     // 11
    std::function<std::vector<agent_contract::BlockedConnectionRecord>(uint32_t maximum)>
        getRecentBlockedConnections;                                                                            // 12
    std::function<std::vector<agent_contract::BlockedConnectionRecord>(uint32_t maximum)> getBlockHistory;      // 13
    std::function<std::vector<agent_contract::LogEntry>(uint32_t maximum)> getLogEntries;                       // 16
    std::function<std::vector<agent_contract::ActiveQuarantineRecord>(uint32_t maximum)> getActiveQuarantines;  // 17
    std::function<std::string()> getSupportDiagnostics;                                                         // 18
    std::function<bool(const agent_contract::DesktopDisplayPreferences&)> setDisplayPreferences;                // 19
    std::function<bool(int64_t deadline)> setProtectionPause;                                                   // 20
};

// Gives every missing operation the answer of a service without that component: default records,
// empty lists, false for changes. Autostart and diagnostics have no such answer and stay missing.
ControlRequestHandlers WithMissingComponentDefaults(ControlRequestHandlers handlers);

// Magic, version, kind Request, message type 1 to 21 and status at most 5.
bool IsWellFormedRequestHeader(const ipc::FrameHeader& header);

// An answer to `request`: its message type, reserved field and id; the payload's length; status.
ipc::ControlResponse BuildControlResponse(const ipc::FrameHeader& request, ipc::FrameStatus status,
                                          std::vector<uint8_t> payload);

ipc::ControlResponse DispatchControlRequest(const ControlRequestHandlers& handlers, const ipc::FrameHeader& header,
                                            std::span<const uint8_t> payload);

}  // namespace qvsky::service
