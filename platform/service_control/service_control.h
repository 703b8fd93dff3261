// The control side of the service control manager: open the manager and a service, query its
// status and configuration, start, stop, change the start type, create and delete.
//
// Windows: OpenSCManagerW, OpenServiceW, QueryServiceStatusEx, QueryServiceConfigW, StartServiceW,
// ControlService, ChangeServiceConfigW, CreateServiceW, DeleteService, CloseServiceHandle.
// Linux: the stand-in service manager (tools/service_manager), reached on its control socket in the
// runtime directory; it keeps the services as records in the state directory. Access rights are
// not checked there (it has no accounts), every other answer carries the Windows error number.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/handles/handles.h"
#include "platform/service_host/service_host.h"
#include "platform/win_error.h"

namespace qvsky::platform {

inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kScManagerCreateService = 0x0002;
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kServiceChangeConfig = 0x0002;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kServiceDelete = 0x10000;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;

inline constexpr uint32_t kServiceKernelDriver = 0x1;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;
inline constexpr uint32_t kServiceErrorNormal = 1;

// SERVICE_STATUS_PROCESS.
struct ServiceStatusProcess {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};

// The parts of QUERY_SERVICE_CONFIGW that callers read. `binaryPath` is the command line: the
// program, then its arguments, each in double quotes when it holds white space.
struct ServiceConfig {
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPath;
    std::string displayName;
    std::vector<std::string> dependencies;  // services and groups that must run first
};

class IServiceControl {
public:
    virtual ~IServiceControl() = default;

    // The local computer's active database.
    virtual uint32_t OpenManager(uint32_t access, ServiceControlHandle& manager) = 0;
    virtual uint32_t Open(ServiceControlHandle manager, const std::string& name, uint32_t access,
                                 ServiceControlHandle& service) = 0;
    // No dependencies, account or load-order group: the service runs as the manager's own account.
    virtual uint32_t Create(ServiceControlHandle manager, const std::string& name,
                                   const std::string& displayName, uint32_t access, uint32_t serviceType,
                                   uint32_t startType, const std::string& binaryPath,
                                   ServiceControlHandle& service) = 0;

    // With the whole configuration: error control and dependencies too, and no account name (the
    // manager's own account, as a kernel driver needs).
    virtual uint32_t CreateConfigured(ServiceControlHandle manager, const std::string& name, uint32_t access,
                                      const ServiceConfig& config, ServiceControlHandle& service) = 0;
    // Changes type, start type, error control, binary path, dependencies and display name; load-order
    // group, tag, account and password stay.
    virtual uint32_t ChangeConfig(ServiceControlHandle service, const ServiceConfig& config) = 0;

    virtual uint32_t QueryStatus(ServiceControlHandle service, ServiceStatusProcess& status) = 0;
    virtual uint32_t QueryConfig(ServiceControlHandle service, ServiceConfig& config) = 0;
    virtual uint32_t Start(ServiceControlHandle service, const std::vector<std::string>& arguments) = 0;
    // `status` is the service's status after the control was delivered (also on some failures).
    virtual uint32_t Control(ServiceControlHandle service, uint32_t control, ServiceStatusProcess& status) = 0;
    // Changes the start type alone.
    virtual uint32_t ChangeStartType(ServiceControlHandle service, uint32_t startType) = 0;
    // Marks the service for deletion; it goes once it has stopped.
    virtual uint32_t Delete(ServiceControlHandle service) = 0;
    // Closes a handle these calls gave out (CloseServiceHandle); null is ignored.
    virtual void Close(ServiceControlHandle handle) = 0;
};

// Owns one handle of an IServiceControl and closes it through that interface.
class ScopedServiceControlHandle {
public:
    explicit ScopedServiceControlHandle(IServiceControl& control) : control_(control) {}
    ~ScopedServiceControlHandle() { control_.Close(handle_); }
    ScopedServiceControlHandle(const ScopedServiceControlHandle&) = delete;
    ScopedServiceControlHandle& operator=(const ScopedServiceControlHandle&) = delete;

    ServiceControlHandle Get() const { return handle_; }
    // For the call that fills it.
    ServiceControlHandle& Out() { return handle_; }

private:
    IServiceControl& control_;
    ServiceControlHandle handle_ = nullptr;
};

// The backend this build was made with.
IServiceControl& SystemServiceControl();

// The process of service `name` while it has one (any state but stopped), for clients that must
// talk only to that process. Nothing when the service is stopped or unknown or a call fails. Needs
// only the rights that every user has (connect, query status).
std::optional<uint32_t> QueryServiceProcessId(IServiceControl& control, const std::string& name);

}  // namespace qvsky::platform
