#include "service/core/agent_service.h"

namespace qvsky::service {

AgentService::AgentService(std::u16string serviceName, platform::IServiceHost& host)
    : serviceName_(std::move(serviceName)), reporter_(host), bridge_(reporter_) {}

void AgentService::RunService(platform::ServiceControlHandler handler) {
    ServiceLifecycleCallbacks callbacks;
    callbacks.reportStartPending = [this] { bridge_.Report(platform::kServiceStartPending, 0, 0); };
    callbacks.start = [this] { bridge_.Report(platform::kServiceStartPending, 0, 3000); };
    callbacks.started = [this] { return serviceRunning_.load(); };
    callbacks.reportRunning = [this] { bridge_.Report(platform::kServiceRunning, 0, 0); };
    callbacks.reportStopped = [this] { bridge_.Report(platform::kServiceStopped, 0, 0); };
    callbacks.reportStartFailed = [this] { bridge_.Report(platform::kServiceStopped, platform::kErrorServiceSpecificError, 0); };
    bridge_.Run(serviceName_, std::move(handler), callbacks);
}

uint32_t AgentService::HandleServiceControl(uint32_t control, uint32_t /*stopWaitHint*/) {
    // A session change is accepted in every state; this run has no work loop to stop, so every
    // other control is answered as not implemented.
    if (control == platform::kServiceControlSessionChange) return 0;
    return platform::kErrorCallNotImplemented;
}

}  // namespace qvsky::service
