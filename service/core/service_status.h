// Status reports to the service control manager and the order of one service run: start pending,
// start, then either running, work, shutdown and stopped, or a stop with the start failure.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/service_host/service_host.h"

namespace qvsky::service {

// Reports come from the service thread and from the control handler's thread at once: each report
// is whole and sent in the order its values were taken. Once STOPPED has been sent nothing more is
// (a late stop-pending from the control thread would make the manager wait for a stop that happened).
class ServiceStatusReporter {
public:
    explicit ServiceStatusReporter(platform::IServiceHost& host);

    bool Register(const std::u16string& serviceName, platform::ServiceControlHandler handler);
    bool IsRegistered() const;

    // Does nothing before registration and after a stopped report. The check point restarts at 0 in
    // every running or stopped report and grows by one with every pending report.
    void Report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);

private:
    platform::IServiceHost& host_;
    mutable std::mutex mutex_;
    platform::ServiceStatusHandle handle_ = nullptr;
    platform::ServiceStatus status_;
    bool stopped_ = false;
};

// The steps of one service run, each skipped when unset. `started` decides between the running path
// (report running, run the work loop, shut down, report stopped) and the failed start's report.
struct ServiceLifecycleCallbacks {
    std::function<void()> reportStartPending;
    std::function<void()> start;
    std::function<bool()> started;
    std::function<void()> reportRunning;
    std::function<void()> runWorkLoop;
    std::function<void()> shutdown;
    std::function<void()> reportStopped;
    std::function<void()> reportStartFailed;
};

// Runs the lifecycle. An exception out of `start` counts as a failed start.
void RunServiceLifecycle(const ServiceLifecycleCallbacks& callbacks);

// The service-manager side of a run: registration, then the lifecycle.
class ServiceStatusBridge {
public:
    explicit ServiceStatusBridge(ServiceStatusReporter& reporter) : reporter_(reporter) {}

    // Does nothing (no status, callbacks dropped) when the handler cannot be registered.
    void Run(const std::u16string& serviceName, platform::ServiceControlHandler handler,
             const ServiceLifecycleCallbacks& callbacks);
    void Report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
        reporter_.Report(state, win32ExitCode, waitHint);
    }
    bool IsRegistered() const { return reporter_.IsRegistered(); }

private:
    ServiceStatusReporter& reporter_;
};

}  // namespace qvsky::service
