/*
 * Puts an AgentService under the service manager. Run hands the manager's dispatcher a service
 * entry that captures this host's manager and environment. Each call of that entry builds its own
 * shared AgentServiceHost, whose AgentService runs the service to its end. Controls reach that run
 * through a handler that holds the host only weakly.
 */
#include "service/core/agent_service_host.h"

namespace qvsky::service {

namespace {

// Takes the environment by value, so the copy and not the caller's object gets the manager pointer
// the host itself uses.
AgentServiceEnvironment WithServiceHost(AgentServiceEnvironment environment, platform::IServiceHost& serviceHost) {
    environment.serviceHost = &serviceHost;
    return environment;
}

}  // namespace

// Members are initialized in declaration order, so service_ is built from the name and the
// environment already stored here, with serviceHost set.
AgentServiceHost::AgentServiceHost(std::u16string serviceName, platform::IServiceHost& serviceHost,
                                   AgentServiceEnvironment environment)
    : serviceName_(std::move(serviceName)),
      serviceHost_(serviceHost),
      environment_(WithServiceHost(std::move(environment), serviceHost)),
      service_(std::make_unique<AgentService>(serviceName_, environment_)) {}

bool AgentServiceHost::Run() {
    // The entry lambda captures these two references rather than this; they stay valid as long as
    // this host lives.
    platform::IServiceHost& serviceHost = serviceHost_;
    const AgentServiceEnvironment& environment = environment_;
    return serviceHost_.RunDispatcher(
        serviceName_,
        [&serviceHost, &environment](const std::vector<std::u16string>& arguments) {
            ServiceMain(serviceHost, environment, arguments);
        },
        dispatcherError_);
}

void AgentServiceHost::ServiceMain(platform::IServiceHost& serviceHost, const AgentServiceEnvironment& environment,
                                   const std::vector<std::u16string>& arguments) {
    // An empty argument list leaves the name empty, and AgentService handles it.
    auto host = std::make_shared<AgentServiceHost>(arguments.empty() ? std::u16string() : arguments.front(),
                                                   serviceHost, environment);
    // The manager may deliver a control after the run has ended; the handler then finds no host
    // and answers as for a missing context instead of touching a destroyed one.
    const std::weak_ptr<AgentServiceHost> context = host;
    host->service_->RunService([context](const platform::ServiceControlEvent& event) -> uint32_t {
        const std::shared_ptr<AgentServiceHost> current = context.lock();
        if (!current || !current->service_) return platform::kErrorCallNotImplemented;
        // 10000 is the wait hint the stop's pending report carries, as the lifecycle tests check.
        return current->service_->HandleServiceControl(event.control, 10000);
    });
}

}  // namespace qvsky::service
