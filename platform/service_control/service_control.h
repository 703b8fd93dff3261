// The control side of the service control manager: open the manager and a service, query its
// status and configuration, start, stop, change the start type and image path, set and read what
// the manager does when the service fails, create and delete.
//
// Windows: OpenSCManagerW, OpenServiceW, QueryServiceStatusEx, QueryServiceConfigW, StartServiceW,
// ControlService, ChangeServiceConfigW, ChangeServiceConfig2W and QueryServiceConfig2W (failure
// actions and their flag), CreateServiceW, DeleteService, CloseServiceHandle.
// Linux: the stand-in service manager (tools/service_manager), reached on its control socket in the
// runtime directory; it keeps the services as records in the state directory. Access rights are
// not checked there (it has no accounts), every other answer carries the Windows error number.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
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

// What the manager does at a failure of the service (SC_ACTION_TYPE).
inline constexpr uint32_t kScActionNone = 0;
inline constexpr uint32_t kScActionRestart = 1;
inline constexpr uint32_t kScActionReboot = 2;
inline constexpr uint32_t kScActionRunCommand = 3;
// A reset period that never ends (INFINITE).
inline constexpr uint32_t kFailureCountNeverReset = 0xFFFFFFFF;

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

// SC_ACTION: one action and the time the manager waits before it takes it.
struct ServiceFailureAction {
    uint32_t type = kScActionNone;
    uint32_t delayMs = 0;
    bool operator==(const ServiceFailureAction&) const = default;
};

// SERVICE_FAILURE_ACTIONSW. The n-th failure since the count was last reset takes the n-th action,
// and every failure after the last action takes the last one again; the count is reset once the
// service has not failed for the reset period.
struct ServiceFailureActions {
    uint32_t resetPeriodSeconds = 0;
    std::string rebootMessage;  // broadcast before a reboot action; empty: none
    std::string command;        // run by a run-command action; empty: none
    std::vector<ServiceFailureAction> actions;
    bool operator==(const ServiceFailureActions&) const = default;
};

class IServiceControl {
public:
    virtual ~IServiceControl() = default;

    // The local computer's active database.
    virtual uint32_t OpenManager(uint32_t access, ServiceControlHandle& manager) = 0;
    virtual uint32_t Open(ServiceControlHandle manager, const std::string& name, uint32_t access,
                          ServiceControlHandle& service) = 0;
    // No dependencies, account or load-order group: the service runs as the manager's own account.
    virtual uint32_t Create(ServiceControlHandle manager, const std::string& name, const std::string& displayName,
                            uint32_t access, uint32_t serviceType, uint32_t startType, const std::string& binaryPath,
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
    // Changes the start type and the binary path; everything else stays.
    virtual uint32_t ChangeStartTypeAndPath(ServiceControlHandle service, uint32_t startType,
                                            const std::string& binaryPath) = 0;
    // Replaces the failure actions whole: the reset period, the reboot message and the command (empty
    // text clears them) and the actions (an empty list clears them). A restart action needs a handle
    // opened with the right to start the service.
    virtual uint32_t SetFailureActions(ServiceControlHandle service, const ServiceFailureActions& actions) = 0;
    virtual uint32_t QueryFailureActions(ServiceControlHandle service, ServiceFailureActions& actions) = 0;
    // Whether the failure actions are also taken when the service reports itself stopped with an
    // error exit code, not only when its process ends without reporting stopped.
    virtual uint32_t SetFailureActionsOnNonCrash(ServiceControlHandle service, bool enabled) = 0;
    virtual uint32_t QueryFailureActionsOnNonCrash(ServiceControlHandle service, bool& enabled) = 0;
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

// How often a wait for a service's status queries it, and for how long.
struct ServiceStatusPolling {
    // The pause after each query that did not end the wait.
    std::chrono::milliseconds pause{};
    // At most this many queries; when 0, queries until `limit` has passed since the wait began.
    int queries = 0;
    std::chrono::milliseconds limit{};
    // Where the bound is looked at: after each query, so that the last query comes once the bound is
    // reached and no pause follows it; or (false) before each query, so that every query has its pause.
    bool boundAfterQuery = false;
};

// What a wait makes of each status it reads: its answer (0 or a Windows error number), which ends
// the wait, or nothing to query again after the pause.
using ServiceStatusCheck = std::function<std::optional<uint32_t>(const ServiceStatusProcess& status)>;

// Queries `service` as `polling` says until `check` answers: that answer, or the error of a query
// that failed; nothing when the bound passed first. Reads the time and sleeps through `clock` (a
// bound by count does not read the time).
std::optional<uint32_t> WaitForServiceStatus(IServiceControl& control, IClock& clock, ServiceControlHandle service,
                                             const ServiceStatusPolling& polling, const ServiceStatusCheck& check);

}  // namespace qvsky::platform
