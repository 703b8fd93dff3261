// The callbacks through which the policy code reaches the driver manager and the work loop's state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/cloud/policy_cache_access.h"
#include "service/common/enforcement_client.h"

namespace qvsky::service {

using EnforcementEnabler = std::function<void()>;
// Enables and connects the driver manager; whether it is connected.
using EnforcementConnector = std::function<bool()>;
using EnforcementConnectedCheck = std::function<bool()>;
// The driver client of the moment, kept alive by the reference while it is used; none while
// protection is off or paused.
using EnforcementClientProvider = std::function<std::shared_ptr<agent_contract::IEnforcementClient>()>;
using DriverCountsCallback = std::function<EnforcementCountsSnapshot()>;
// A driver operation that carries a context text into its log lines.
using DriverContextCallback = std::function<void(const std::string& context)>;

inline constexpr uint32_t EnforcementPerSetLimit = 5450000;

}  // namespace qvsky::service
