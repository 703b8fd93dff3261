// The service program's side of the service control manager: connect the process as a service
// (the dispatcher), receive controls through a registered handler, and report status.
//
// Windows: StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW, SetServiceStatus.
// Linux: the stand-in service manager (tools/) starts the program with the environment variable
// QVSKY_SERVICE_CONTROL naming a SOCK_SEQPACKET socket; service_host_protocol.h is what travels on
// it. Without the variable the dispatcher fails with 1063, as it does on Windows outside the SCM.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace qvsky::platform {

// Service states, controls and accepted-control bits, with their Windows values.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlSessionChange = 14;
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptSessionChange = 0x80;

struct ServiceStatus {
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// A session-change control carries the session id (WTSSESSION_NOTIFICATION); other controls none.
struct ServiceControlEvent {
    uint32_t control = 0;
    uint32_t eventType = 0;
    uint32_t sessionId = 0;
};

// Runs on the thread that the dispatcher creates, with the service's start arguments (the first
// is the service name). The service has stopped when it returns.
using ServiceMainFunction = std::function<void(const std::vector<std::u16string>& arguments)>;

// Runs on the dispatcher's thread; returns the Windows error number the manager receives.
using ServiceControlHandler = std::function<uint32_t(const ServiceControlEvent& event)>;

using ServiceStatusHandle = void*;

class IServiceHost {
public:
    virtual ~IServiceHost() = default;

    // Connects the process to the service manager as the one service `name` and runs `main` when
    // the manager starts it. Blocks until the service has stopped. True when the dispatcher ran;
    // false when it could not, with `error` the number the system gave (1063 when the process was
    // not started as a service), which may be 0: a failure is told by the result alone.
    virtual bool RunDispatcher(const std::u16string& name, ServiceMainFunction main, uint32_t& error) = 0;

    // Registers the control handler of service `name`; null on failure. The handler lives as
    // long as the process.
    virtual ServiceStatusHandle RegisterHandler(const std::u16string& name, ServiceControlHandler handler) = 0;

    virtual bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
};

// The backend this build was made with.
IServiceHost& SystemServiceHost();

}  // namespace qvsky::platform
