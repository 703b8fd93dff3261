// The stand-in service manager, the Linux counterpart of the Windows service control manager.
// Services are records in "services/" of the state directory (name, display name, type, start type,
// command line, failure actions), each synced to disk before the request that changed it is
// answered. It answers the control side (platform/service_control) on "service_manager.sock"
// and the service programs (platform/service_host) on "service_host.sock", both in the runtime
// directory.
//
// Own-process services are started with QVSKY_SERVICE_CONTROL naming the second socket; their
// status is what they report, controls are delivered to their handler, and a process that dies
// leaves the service stopped (1067 when it never reported that). Such an end, and with the non-crash
// flag a stop reported with an error exit code, is a failure: it takes the failure action its count
// names, a restart after the action's delay. Kernel-driver services run a
// driver host: the start succeeds once the host serves "NAME.device" in the runtime directory, a
// failed driver entry fails the start with the Windows error of its status (read from the host's
// standard error), and a stop sends SIGTERM and stays pending until the host has unloaded.
//
// Control requests are served by threads that stay for the next request once done (a new one starts
// only while every one of them is busy), one thread serves each service program connection and one
// each child process; every
// service's state lives under one mutex, and a condition variable carries its changes to the
// requests that wait for them. Its jobs have a file each: the service records
// (service_records.cpp), the control requests (request_protocol.cpp) and the supervision of the
// service programs (program_supervision.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_device/driver_device.h"
#include "platform/handles/fd_linux.h"
#include "platform/service_control/service_control_protocol_linux.h"
#include "platform/service_host/service_host_protocol.h"
#include "platform/win_error.h"
#include "tools/service_manager/service_records.h"
#include "tools/service_manager/task_runner.h"

namespace qvsky::service_manager {

using namespace platform;
namespace control_protocol = platform::service_control_protocol;
namespace host_protocol = platform::service_protocol;
using namespace std::chrono_literals;

// ERROR_CANTOPEN: the record could not be saved.
inline constexpr uint32_t kErrorGenFailureOfRecord = kErrorCantopen;
inline constexpr const char* kHostSocketFileName = "service_host.sock";
// How long a start waits for the program to connect (or the driver host to serve its device), and a
// control for its handler's answer, as the Windows manager's default service time-out.
inline constexpr auto kStartPatience = 30s;
inline constexpr auto kControlPatience = 30s;
inline constexpr auto kShutdownPatience = 10s;
// How long the end of a program waits for its control connection to be read to its end.
inline constexpr auto kReportDrainPatience = 2s;
inline constexpr size_t kStandardErrorKept = 4096;

void Log(const std::string& text);

// Serves until SIGTERM or SIGINT, then ends the running tasks and stops every running service.
// With `boot` its start is the system's start, in the order of a Windows start: the deletions
// scheduled for the next start, then the automatic services (drivers first), then the tasks with a
// boot trigger; without, only the manager starts (the records and tasks are read, nothing is run).
// Returns the exit code: 0, or 2 when a socket could not be served.
int RunServiceManager(bool boot);

class ServiceManager {
public:
    ServiceManager();

    int Run(const sigset_t& stopSignals, bool boot);

private:
    std::string HostSocketPath() const { return runtime_ + "/" + kHostSocketFileName; }
    std::string DeviceSocketPath(const std::string& name) const { return runtime_ + "/" + name + ".device"; }

    // --- connections (service_manager.cpp) ---
    void AcceptLoop(int listener, bool controlSide);
    void ServeRequests();
    void JoinWorkers();
    std::shared_ptr<Service> FindLocked(const std::string& name);

    // --- the control side (request_protocol.cpp) ---
    void ServeRequest(UniqueFd connection);
    uint32_t Open(const std::string& name);
    uint32_t Create(const std::vector<std::string>& f);
    uint32_t CreateConfigured(const std::vector<std::string>& f);
    uint32_t ChangeConfig(const std::vector<std::string>& f);
    static std::vector<std::string> StatusFields(const ServiceStatusProcess& s);
    uint32_t QueryStatus(const std::string& name, std::vector<std::string>& fields);
    uint32_t QueryConfig(const std::string& name, std::vector<std::string>& fields);
    uint32_t SetStartType(const std::string& name, const std::string& value);
    uint32_t SetStartTypeAndPath(const std::vector<std::string>& f);
    uint32_t SetFailureActions(const std::vector<std::string>& f);
    uint32_t QueryFailureActions(const std::string& name, std::vector<std::string>& fields);
    uint32_t SetNonCrashFlag(const std::string& name, const std::string& value);
    uint32_t QueryNonCrashFlag(const std::string& name, std::vector<std::string>& fields);
    // Changes the service `name` with `change` and saves its record; the service is left as it was
    // when the record cannot be saved. `change` answers 0 or the error that refuses the change.
    template <typename Change>
    uint32_t ChangeRecord(const std::string& name, Change change);
    uint32_t Delete(const std::string& name);
    void ForgetIfDeletedLocked(const std::shared_ptr<Service>& service);
    uint32_t Control(const std::vector<std::string>& f, std::vector<std::string>& fields);

    // --- the service programs (program_supervision.cpp) ---
    uint32_t Start(const std::string& name, const std::vector<std::string>& arguments);
    pid_t Spawn(const Service& service, UniqueFd* errorRead);
    uint32_t AwaitProgram(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& service, pid_t pid);
    uint32_t AwaitDriverEntry(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& service, pid_t pid);
    void CollectStandardError(const std::shared_ptr<Service>& service, uint64_t run, int fd);
    void WatchProcess(const std::shared_ptr<Service>& service, pid_t pid);
    void TakeFailureActionLocked(const std::shared_ptr<Service>& service);
    void RestartAfter(const std::shared_ptr<Service>& service, uint32_t delayMs);
    void ServeProgram(UniqueFd connection);
    uint32_t DeliverControl(std::unique_lock<std::mutex>& lock, Service& service, uint32_t control, uint32_t eventType,
                            uint32_t sessionId);
    void StartAutomaticServices();
    void StopEverything();

    const std::string runtime_;
    const std::string records_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Service>> services_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    // The control requests accepted and not yet taken, and the request threads waiting for one.
    std::mutex requestMutex_;
    std::condition_variable requestWaiting_;
    std::deque<UniqueFd> requests_;
    size_t idleRequestThreads_ = 0;
    bool requestsClosed_ = false;
    UniqueFd controlListener_;
    UniqueFd hostListener_;
    TaskRunner tasks_;
};

}  // namespace qvsky::service_manager
