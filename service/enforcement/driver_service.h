// Starting and stopping the filter driver's service through the service control manager, waiting in
// bounded polls until it runs or has stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock/clock.h"
#include "platform/service_control/service_control.h"
#include "service/common/service_log.h"
#include "service/common/service_names.h"

namespace qvsky::service {

class DriverService {
public:
    // `log` gets each line without a prefix.
    DriverService(LogCallback log, platform::IServiceControl& services, platform::IClock& clock);

    // True once the service runs (also when it ran already); a stop in progress is waited out first.
    bool Start();
    // True once the service has stopped (also when it was not running).
    bool Stop();

private:
    // Opens the manager and the service and queries it; false (logged) on any failure.
    bool Query(platform::ScopedServiceControlHandle& manager, platform::ScopedServiceControlHandle& service,
               platform::ServiceStatusProcess& status);
    // Queries the service every `poll` until `reached` holds for its state: false (logged) when a
    // query fails or the limit passes first; `goal` names the awaited state in the time-out line.
    bool WaitFor(const platform::ScopedServiceControlHandle& service, bool (*reached)(uint32_t state),
                 std::chrono::milliseconds poll, const char* goal);
    void Log(const std::string& text) const;

    LogCallback log_;
    platform::IServiceControl& services_;
    platform::IClock& clock_;
};

}  // namespace qvsky::service
