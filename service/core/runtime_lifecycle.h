// The start and stop sequences of a service run: the order of the steps, the runtime configuration
// handed to its listener at start, the check of the computer identity, and the log lines. The
// runtime hands in the steps, so the sequences can be followed on recorded steps alone.
#pragma once

#include <functional>
#include <string>

#include "service/cloud/status_result_applier.h"
#include "service/common/service_log.h"
#include "service/common/settings/runtime_config.h"

namespace qvsky::service {

using ComputerIdentityProvider = std::function<std::string()>;
using StoreDeviceIdentity = std::function<void(const std::string& identity)>;
using RuntimeStep = std::function<void()>;
using RuntimeCheck = std::function<bool()>;

struct RuntimeStartSteps {
    RuntimeStep startDriverManager;
    ComputerIdentityProvider identity;
    RuntimeConfigStateListener listener;
    StoreDeviceIdentity storeIdentity;
    RuntimeStep setRunningFlags;
    RuntimeStep startNotificationWorker;
};

struct RuntimeStopSteps {
    RuntimeStep clearRunningFlags;
    RuntimeCheck workerJoinable;
    RuntimeCheck waitForWorkerEnd;  // true when the worker signalled its end in time
    RuntimeStep joinWorker;
    RuntimeStep stopMonitorAndDriverManager;
};

struct RuntimeShutdownSteps {
    RuntimeStep clearRunningFlags;
    RuntimeStep cancelRequests;
    RuntimeStep stopMonitorAndDriverManager;
    RuntimeCheck waitForWorkerEnd;  // true when the worker signalled its end in time
    RuntimeCheck workerJoinable;
    RuntimeStep joinWorker;
    RuntimeStep destroyWorker;
    RuntimeStep reportStopPending;
};

// Exactly 64 hexadecimal digits, of either case.
bool IsValidComputerIdentity(const std::string& identity);

class RuntimeLifecycle {
public:
    // `coordinator` may be null: the start then hands no configuration to the listener.
    RuntimeLifecycle(RuntimeConfigCoordinator* coordinator, LogCallback log)
        : coordinator_(coordinator), log_(std::move(log)) {}

    // Throws std::invalid_argument when an identity step is missing and std::runtime_error when the
    // identity is not valid; passes on what a step throws.
    void Start(const RuntimeStartSteps& steps);
    void Stop(const RuntimeStopSteps& steps);
    void Shutdown(const RuntimeShutdownSteps& steps);

private:
    void Log(const std::string& text) const;

    RuntimeConfigCoordinator* coordinator_;
    LogCallback log_;
};

}  // namespace qvsky::service
