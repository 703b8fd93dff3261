/*
 * Starts and stops the driver service through the service-control seam, then waits on the clock
 * until the service reaches the wanted state. Start and Stop both open the manager and the service
 * and read the status through Query, and return true at once when the service is already in the
 * target state. Start first waits out a pending stop, starts the service and polls every 250 ms
 * until it runs; Stop sends the stop control and polls until it has stopped. Each wait is bounded
 * to 30 s, and every failure is logged with its error code and returns false.
 */
#include "service/enforcement/driver_service.h"

#include <optional>

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

// A pending stop is polled once a second, more slowly than the 250 ms start and stop polls.
constexpr auto kStopPendingPoll = 1000ms;
constexpr auto kServicePoll = 250ms;
constexpr auto kServiceLimit = 30'000ms;

bool IsRunning(uint32_t state) { return state == p::kServiceRunning; }
bool IsStopped(uint32_t state) { return state == p::kServiceStopped; }
// True for every state except StopPending, so Start's wait ends as soon as the stop is no longer
// pending.
bool IsNotStopping(uint32_t state) { return state != p::kServiceStopPending; }

}  // namespace

DriverService::DriverService(LogCallback log, p::IServiceControl& services, p::IClock& clock)
    : log_(std::move(log)), services_(services), clock_(clock) {}

void DriverService::Log(const std::string& text) const {
    if (log_) log_(text);
}

// Opens into the caller's handles, which stay open for the following Start, Control and status
// polls; the first nonzero error is logged and ends the call with false.
bool DriverService::Query(p::ScopedServiceControlHandle& manager, p::ScopedServiceControlHandle& service,
                          p::ServiceStatusProcess& status) {
    if (const uint32_t error = services_.OpenManager(p::kScManagerAllAccess, manager.Out())) {
        Log("cannot open the service control manager: error " + std::to_string(error));
        return false;
    }
    if (const uint32_t error = services_.Open(manager.Get(), kDriverServiceName, p::kServiceAllAccess, service.Out())) {
        Log("cannot open the driver service: error " + std::to_string(error));
        return false;
    }
    if (const uint32_t error = services_.QueryStatus(service.Get(), status)) {
        Log("cannot query the driver service: error " + std::to_string(error));
        return false;
    }
    return true;
}

// Turns a state predicate into the check WaitForServiceStatus expects: 0 when reached, nullopt to
// keep polling. An empty result means the limit passed; a nonzero one is a query error.
bool DriverService::WaitFor(const p::ScopedServiceControlHandle& service, bool (*reached)(uint32_t state),
                            std::chrono::milliseconds poll, const char* goal) {
    const auto check = [reached](const p::ServiceStatusProcess& status) -> std::optional<uint32_t> {
        if (reached(status.currentState)) return 0;
        return std::nullopt;
    };
    const std::optional<uint32_t> error = p::WaitForServiceStatus(
        services_, clock_, service.Get(), {.pause = poll, .limit = kServiceLimit, .boundAfterQuery = true}, check);
    if (!error) {
        Log(std::string("time-out waiting for the driver service to ") + goal);
        return false;
    }
    if (*error != 0) {
        Log("cannot query the driver service: error " + std::to_string(*error));
        return false;
    }
    return true;
}

bool DriverService::Start() {
    Log("starting the driver service");
    p::ScopedServiceControlHandle manager(services_);
    p::ScopedServiceControlHandle service(services_);
    p::ServiceStatusProcess status;
    if (!Query(manager, service, status)) return false;
    if (IsRunning(status.currentState)) {
        Log("the driver service is running");
        return true;
    }
    if (!IsNotStopping(status.currentState)) {
        Log("the driver service is stopping; waiting");
        if (!WaitFor(service, IsNotStopping, kStopPendingPoll, "stop")) return false;
    }
    // An already-running error counts as success, since the service then is in the state Start
    // wants.
    if (const uint32_t error = services_.Start(service.Get(), {})) {
        if (error == p::kErrorServiceAlreadyRunning) {
            Log("the driver service is already running");
            return true;
        }
        Log("cannot start the driver service: error " + std::to_string(error));
        return false;
    }
    Log("driver service start requested");
    if (!WaitFor(service, IsRunning, kServicePoll, "run")) return false;
    Log("the driver service is running");
    return true;
}

bool DriverService::Stop() {
    Log("stopping the driver service");
    p::ScopedServiceControlHandle manager(services_);
    p::ScopedServiceControlHandle service(services_);
    p::ServiceStatusProcess status;
    if (!Query(manager, service, status)) return false;
    if (IsStopped(status.currentState)) {
        Log("the driver service is stopped");
        return true;
    }
    // A not-active error counts as success, since the service is then not running.
    if (const uint32_t error = services_.Control(service.Get(), p::kServiceControlStop, status)) {
        if (error == p::kErrorServiceNotActive) {
            Log("the driver service is not active");
            return true;
        }
        Log("cannot stop the driver service: error " + std::to_string(error));
        return false;
    }
    Log("driver service stop requested");
    if (!WaitFor(service, IsStopped, kServicePoll, "stop")) return false;
    Log("the driver service stopped");
    return true;
}

}  // namespace qvsky::service
