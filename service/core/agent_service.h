// The service's composition root: owns the components of one service run and answers the
// service manager's controls. It owns no runtime, pipes or work loop: a run reports its start and
// ends stopped with the service-specific error.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/service_host/service_host.h"
#include "service/core/service_status.h"

namespace qvsky::service {

class AgentService {
public:
    AgentService(std::u16string serviceName, platform::IServiceHost& host);
    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;

    // Builds the lifecycle over this service and runs it with `handler` registered.
    void RunService(platform::ServiceControlHandler handler);

    uint32_t HandleServiceControl(uint32_t control, uint32_t stopWaitHint);

private:
    std::u16string serviceName_;
    ServiceStatusReporter reporter_;
    ServiceStatusBridge bridge_;
    std::atomic<bool> serviceRunning_{false};
};

}  // namespace qvsky::service
