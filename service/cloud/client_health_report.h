// How the agent on this computer is doing, as the status request tells the cloud: captured by the
// composition root each time the status client asks its provider, and sent as compact JSON in the
// status form's health field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "contract/enums.h"

namespace qvsky::service {

struct ClientHealthReport {
    int64_t capturedAt = 0;  // Unix seconds
    agent_contract::ProtectionState protectionState = agent_contract::ProtectionState::Unknown;
    bool enforcementAvailable = false;
    agent_contract::SyncState policySyncState = agent_contract::SyncState::Idle;
    int64_t lastPolicySyncAt = 0;            // Unix seconds, 0 = none
    int64_t lastSuccessfulPolicySyncAt = 0;  // Unix seconds, 0 = none
    agent_contract::UpdateState updateState = agent_contract::UpdateState::Unknown;
    int64_t lastUpdateCheckAt = 0;            // Unix seconds, 0 = none
    int64_t lastSuccessfulUpdateCheckAt = 0;  // Unix seconds, 0 = none
    std::string availableUpdateVersion;       // empty when none is offered
    uint32_t loggedOnSessions = 0;            // user sessions with a signed-in user
    uint32_t runningSessions = 0;             // of those, sessions running the desktop program
    int32_t lastError = 0;                    // the desktop launcher's last error, 0 = none
};

using ClientHealthReportProvider = std::function<ClientHealthReport()>;

// The compact JSON object (keys in ascending byte order, UTF-8 unescaped). Throws
// std::invalid_argument naming the first broken rule for an invalid record, and the JSON library's
// own error for invalid UTF-8 in the version.
std::string ClientHealthReportToJson(const ClientHealthReport& report);

}  // namespace qvsky::service
