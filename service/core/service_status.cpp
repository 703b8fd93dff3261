#include "service/core/service_status.h"

#include <exception>

namespace qvsky::service {

ServiceStatusReporter::ServiceStatusReporter(platform::IServiceHost& host) : host_(host) {
    status_.serviceType = platform::kServiceWin32OwnProcess;
    status_.currentState = platform::kServiceStopped;
    status_.controlsAccepted = platform::kServiceAcceptStop | platform::kServiceAcceptSessionChange;
}

bool ServiceStatusReporter::Register(const std::u16string& serviceName, platform::ServiceControlHandler handler) {
    handle_ = host_.RegisterHandler(serviceName, std::move(handler));
    return handle_ != nullptr;
}

void ServiceStatusReporter::Report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
    if (handle_ == nullptr) return;
    status_.currentState = state;
    status_.win32ExitCode = win32ExitCode;
    status_.waitHint = waitHint;
    const bool settled = state == platform::kServiceRunning || state == platform::kServiceStopped;
    status_.checkPoint = settled ? 0 : status_.checkPoint + 1;
    host_.SetStatus(handle_, status_);
}

void RunServiceLifecycle(const ServiceLifecycleCallbacks& callbacks) {
    if (callbacks.reportStartPending) callbacks.reportStartPending();
    bool startFailed = false;
    try {
        if (callbacks.start) callbacks.start();
    } catch (const std::exception&) {
        startFailed = true;
    }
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
