// The parts of the service-control facility shared by both backends.
#include "platform/service_control/service_control.h"

namespace qvsky::platform {

std::optional<uint32_t> QueryServiceProcessId(IServiceControl& control, const std::string& name) {
    ScopedServiceControlHandle manager(control);
    if (control.OpenManager(kScManagerConnect, manager.Out()) != 0) return std::nullopt;
    ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), name, kServiceQueryStatus, service.Out()) != 0) return std::nullopt;
    ServiceStatusProcess status;
    if (control.QueryStatus(service.Get(), status) != 0) return std::nullopt;
    if (status.currentState == kServiceStopped || status.processId == 0) return std::nullopt;
    return status.processId;
}

}  // namespace qvsky::platform
