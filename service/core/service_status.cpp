/*
 * Reports service state to the platform service host and runs the service's start, work and stop
 * callbacks in order. ServiceStatusBridge first registers the control handler through
 * ServiceStatusReporter, then runs RunServiceLifecycle; if registration fails, nothing runs.
 * Reports sent before registration or after a stopped report are dropped.
 */
#include "service/core/service_status.h"

namespace qvsky::service {

// The service starts out as a stopped own-process service that accepts stop and session-change
// controls; Report later changes only the state, exit code, wait hint and check point.
ServiceStatusReporter::ServiceStatusReporter(platform::IServiceHost& host) : host_(host) {
    status_.serviceType = platform::kServiceWin32OwnProcess;
    status_.currentState = platform::kServiceStopped;
    status_.controlsAccepted = platform::kServiceAcceptStop | platform::kServiceAcceptSessionChange;
}

bool ServiceStatusReporter::Register(const std::u16string& serviceName, platform::ServiceControlHandler handler) {
    // Registered outside the lock: the handler may be called, and report, before this returns.
    const platform::ServiceStatusHandle handle = host_.RegisterHandler(serviceName, std::move(handler));
    const std::lock_guard lock(mutex_);
    handle_ = handle;
    // A null handle from the host means registration failed, and ServiceStatusBridge::Run then
    // returns without starting the service.
    return handle_ != nullptr;
}

bool ServiceStatusReporter::IsRegistered() const {
    const std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

void ServiceStatusReporter::Report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
    // Held over the send too, so two reports reach the manager in the order of their check points.
    const std::lock_guard lock(mutex_);
    // Once Stopped has been sent, the reporter stays silent and every later report is dropped.
    if (handle_ == nullptr || stopped_) return;
    status_.currentState = state;
    status_.win32ExitCode = win32ExitCode;
    status_.waitHint = waitHint;
    const bool settled = state == platform::kServiceRunning || state == platform::kServiceStopped;
    // Pending states count the check point up from its last value and settled ones reset it: from
    // 0, two StartPending reports send 1 and 2, then Running sends 0.
    status_.checkPoint = settled ? 0 : status_.checkPoint + 1;
    stopped_ = state == platform::kServiceStopped;
    host_.SetStatus(handle_, status_);
}

void RunServiceLifecycle(const ServiceLifecycleCallbacks& callbacks) {
    if (callbacks.reportStartPending) callbacks.reportStartPending();
    bool startFailed = false;
    // Any exception, standard or not, is a failed start.
    try {
        if (callbacks.start) callbacks.start();
    } catch (...) {
        startFailed = true;
    }
    // The service runs only if start did not throw and started() returns true; a missing started
    // callback counts as a failed start.
    if (!startFailed && callbacks.started && callbacks.started()) {
        if (callbacks.reportRunning) callbacks.reportRunning();
        if (callbacks.runWorkLoop) callbacks.runWorkLoop();
        if (callbacks.shutdown) callbacks.shutdown();
        if (callbacks.reportStopped) callbacks.reportStopped();
        return;
    }
    if (callbacks.reportStartFailed) callbacks.reportStartFailed();
}

void ServiceStatusBridge::Run(const std::u16string& serviceName, platform::ServiceControlHandler handler,
                              const ServiceLifecycleCallbacks& callbacks) {
    if (!reporter_.Register(serviceName, std::move(handler))) return;
    RunServiceLifecycle(callbacks);
}

}  // namespace qvsky::service
