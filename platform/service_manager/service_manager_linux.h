// Linux only: the client side of the stand-in service manager (the program in tools/service_manager/,
// the Linux counterpart of the Windows service control manager). The control side proper is
// platform/service_control; this adds what Windows does by itself and the stand-in needs asked for:
// sending a session change, and running the manager program for tests and scripts.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

// The folder of the stand-in manager's service records, "services" in the state directory: one
// file per service, named as the service, standing for the service's key of the registry
// ("SYSTEM\CurrentControlSet\Services\NAME").
std::string ServiceRecordsFolder();

// Delivers a session-change control (SERVICE_CONTROL_SESSIONCHANGE with its event type and session
// id) to a running own-process service that accepts it; Windows sends these itself, the stand-in
// lets scripts and tests send them. Returns 0 or the Windows error number.
uint32_t SendSessionChange(const std::string& name, uint32_t eventType, uint32_t sessionId);

// The manager program (`program serve`, or `program boot` for a start of the system) as a child
// process, for tests and scripts that need one: it runs with this process's runtime and state
// directories and is stopped by the destructor.
class ServiceManagerProcess {
public:
    // Returns once the manager answers on its socket; Running() tells whether it came up.
    explicit ServiceManagerProcess(const std::string& program, const std::string& command = "serve");
    ~ServiceManagerProcess();
    ServiceManagerProcess(const ServiceManagerProcess&) = delete;
    ServiceManagerProcess& operator=(const ServiceManagerProcess&) = delete;

    bool Running() const { return pid_ > 0; }

private:
    int pid_ = 0;
};

}  // namespace qvsky::platform
