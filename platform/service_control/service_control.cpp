// The parts of the service-control facility shared by both backends.
#include "platform/service_control/service_control.h"

namespace qvsky::platform {

std::optional<uint32_t> QueryServiceProcessId(IServiceControl& control, const std::string& name) {
    ScopedServiceControlHandle manager(control);
    // The scoped handles close the service before the manager on every return path, and only
    // connect and query-status rights are asked for.
    if (control.OpenManager(kScManagerConnect, manager.Out()) != 0) return std::nullopt;
    ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), name, kServiceQueryStatus, service.Out()) != 0) return std::nullopt;
    ServiceStatusProcess status;
    if (control.QueryStatus(service.Get(), status) != 0) return std::nullopt;
    // A status with process id 0 is treated like a stopped service: nothing is answered.
    if (status.currentState == kServiceStopped || status.processId == 0) return std::nullopt;
    return status.processId;
}

std::optional<uint32_t> WaitForServiceStatus(IServiceControl& control, IClock& clock, ServiceControlHandle service,
                                             const ServiceStatusPolling& polling, const ServiceStatusCheck& check) {
    // With a bound by count the clock is never read; start stays 0 and only the count is compared.
    const bool byCount = polling.queries != 0;
    const std::chrono::milliseconds start = byCount ? std::chrono::milliseconds(0) : clock.Monotonic();
    int queries = 0;
    const auto boundReached = [&] {
        return byCount ? queries >= polling.queries : clock.Monotonic() - start >= polling.limit;
    };
    for (;;) {
        // With the bound checked before each query and queries = 3, each of the three queries is
        // followed by a pause, and the fourth pass ends the wait.
        if (!polling.boundAfterQuery && boundReached()) return std::nullopt;
        ServiceStatusProcess status;
        // A failed query ends the wait at once, and its error is the answer.
        if (const uint32_t error = control.QueryStatus(service, status); error != 0) return error;
        ++queries;
        if (std::optional<uint32_t> answer = check(status)) return answer;
        // With the bound checked after each query and queries = 3, the third query that gets no
        // answer ends the wait with no pause after it.
        if (polling.boundAfterQuery && boundReached()) return std::nullopt;
        clock.SleepFor(polling.pause);
    }
}

}  // namespace qvsky::platform
