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
    callbacks.reportStartFailed = [this] { bridge_.Report(platform::kServiceStopped, kErrorServiceSpecificError, 0); };
    bridge_.Run(serviceName_, std::move(handler), callbacks);
}

uint32_t AgentService::HandleServiceControl(uint32_t control, uint32_t /*stopWaitHint*/) {
    // A session change only wakes the runtime, also during the start; stop and the rest need the
    // service's steps, which this run does not have yet.
    if (control == platform::kServiceControlSessionChange) return 0;
    return platform::kErrorCallNotImplemented;
}

}  // namespace qvsky::service
