// Linux only: the stand-in service manager, the Linux counterpart of the Windows service control
// manager. Services are records in "services/" of the state directory (name, display name, type,
// start type, command line). It answers the control side (platform/service_control) on
// "service_manager.sock" and the service programs (platform/service_host) on "service_host.sock",
// both in the runtime directory.
//
// Own-process services are started with QVSKY_SERVICE_CONTROL naming the second socket; their
// status is what they report, controls are delivered to their handler, and a process that dies
// leaves the service stopped (1067 when it never reported that). Kernel-driver services run a
// driver host: the start succeeds once the host serves "NAME.device" in the runtime directory, a
// failed driver entry fails the start with the Windows error of its status (read from the host's
// standard error), and a stop sends SIGTERM and stays pending until the host has unloaded.
#pragma once

#include <string>

namespace qvsky::platform {

// Serves until SIGTERM or SIGINT, then stops every running service. Returns the exit code: 0, or 2
// when a socket could not be served.
int RunServiceManager();

// Delivers a session-change control (SERVICE_CONTROL_SESSIONCHANGE with its event type and session
// id) to a running own-process service that accepts it; Windows sends these itself, the stand-in
// lets scripts and tests send them. Returns 0 or the Windows error number.
uint32_t SendSessionChange(const std::string& name, uint32_t eventType, uint32_t sessionId);

// The manager program (`program serve`) as a child process, for tests and scripts that need one: it
// runs with this process's runtime and state directories and is stopped by the destructor.
class ServiceManagerProcess {
public:
    // Returns once the manager answers on its socket; Running() tells whether it came up.
    explicit ServiceManagerProcess(const std::string& program);
    ~ServiceManagerProcess();
    ServiceManagerProcess(const ServiceManagerProcess&) = delete;
    ServiceManagerProcess& operator=(const ServiceManagerProcess&) = delete;

    bool Running() const { return pid_ > 0; }

private:
    int pid_ = 0;
};

}  // namespace qvsky::platform
