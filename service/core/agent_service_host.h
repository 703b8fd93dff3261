// Connects the process to the service manager as the service and runs one AgentService per start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/service_host/service_host.h"
#include "service/core/agent_service.h"

namespace qvsky::service {

class AgentServiceHost {
public:
    // Builds the host's AgentService for the name, on `environment` with `serviceHost` as its
    // service manager.
    AgentServiceHost(std::u16string serviceName, platform::IServiceHost& serviceHost,
                     AgentServiceEnvironment environment = {});

    // Runs the dispatcher until the service has stopped. False when it could not be started;
    // DispatcherError() then tells why.
    bool Run();
    uint32_t DispatcherError() const { return dispatcherError_; }

    // The service entry: a fresh host and AgentService for this run, destroyed when it ends. The
    // one built on the main thread is never started.
    static void ServiceMain(platform::IServiceHost& serviceHost, const AgentServiceEnvironment& environment,
                            const std::vector<std::u16string>& arguments);

private:
    std::u16string serviceName_;
    platform::IServiceHost& serviceHost_;
    AgentServiceEnvironment environment_;
    std::unique_ptr<AgentService> service_;
    uint32_t dispatcherError_ = 0;
};

}  // namespace qvsky::service
