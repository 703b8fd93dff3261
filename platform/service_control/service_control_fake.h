// An in-memory service control manager for tests: services by name with a status the test sets,
// starts and stops that take effect at once (or answer the error the test chose), configuration
// and failure actions kept as set, a count of the calls, so a test can see that nothing touched the
// manager, and of the handles still open.
#pragma once

#include <map>
#include <mutex>

#include <string>
#include <vector>
#include "platform/service_control/service_control.h"

namespace qvsky::platform {

// One service of the fake manager.
struct FakeServiceRecord {
    // The defaults describe a stopped, demand-start kernel driver, so Add with a default record
    // gives exactly this service, and every injected error is off.
    uint32_t type = kServiceKernelDriver;
    uint32_t startType = kServiceDemandStart;
    uint32_t state = kServiceStopped;
    uint32_t startError = 0;  // what Start answers (0: the service runs)
    uint32_t stopError = 0;   // what a stop control answers (0: the service stops)
    // When set, a successful stop control leaves the state at kServiceStopPending instead of
    // kServiceStopped, so a test can drive a wait that never sees the service stop.
    bool stopStaysPending = false;
    uint32_t stateAfterStart = kServiceRunning;  // a service that stops again at once: kServiceStopped
    // Start and Control raise these counts before they look at startError, stopError or the state,
    // so attempts that are answered with an error are counted too.
    uint32_t starts = 0;
    uint32_t stops = 0;
    uint32_t processId = 0;  // what a status query reports
    std::string displayName;
    uint32_t errorControl = kServiceErrorNormal;
    std::string binaryPath;
    std::vector<std::string> dependencies;
    uint32_t changeConfigError = 0;  // what ChangeConfig and ChangeStartTypeAndPath answer (0: it changes)
    ServiceFailureActions failureActions;
    // Stored by SetFailureActionsOnNonCrash and reported by QueryFailureActionsOnNonCrash; nothing
    // else reads or changes it.
    bool failureActionsOnNonCrash = false;
    uint32_t failureActionsError = 0;  // what SetFailureActions answers (0: they change)
    uint32_t nonCrashFlagError = 0;    // what SetFailureActionsOnNonCrash answers (0: it changes)
};

// Every IServiceControl method takes mutex_, so tests on several threads see whole records. Each
// handle is a heap std::string that holds the service's name, and an empty name for the manager;
// NameOf reads it back and Close frees it.
class FakeServiceControl final : public IServiceControl {
public:
    using Service = FakeServiceRecord;

    // When nonzero, OpenManager leaves the handle null and gives out no handle, so OpenHandles
    // does not rise.
    uint32_t openManagerError = 0;  // what OpenManager answers (0: a handle)

    // Add, Get, SetState, Calls and OpenHandles do not raise the call count, so a test can arrange
    // and inspect the fake without disturbing Calls. Adding an existing name replaces its whole
    // record, counters included.
    void Add(const std::string& name, Service service = {}) {
        const std::lock_guard lock(mutex_);
        services_[name] = service;
    }
    // A copy of the service's record.
    Service Get(const std::string& name) {
        const std::lock_guard lock(mutex_);
        // at throws std::out_of_range for a name that was never added or has been deleted.
        return services_.at(name);
    }
    void SetState(const std::string& name, uint32_t state) {
        const std::lock_guard lock(mutex_);
        services_.at(name).state = state;
    }
    // Counts every interface call except Close, failed ones included; a test takes a reading
    // before the code under test and subtracts.
    uint32_t Calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // Handles given out and not closed yet.
    int OpenHandles() {
        const std::lock_guard lock(mutex_);
        // NewHandle raises this and each Close of a non-null handle lowers it, so 0 at the end of
        // a test means every handle given out was closed.
        return openHandles_;
    }

    // The access mask is ignored. The manager handle carries the empty name, so it finds no record
    // where a service handle is expected.
    uint32_t OpenManager(uint32_t, ServiceControlHandle& manager) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        manager = nullptr;
        if (openManagerError != 0) return openManagerError;
        manager = NewHandle("");
        return 0;
    }
    // Neither the manager handle nor the access mask is checked; only the name's presence decides
    // the answer.
    uint32_t Open(ServiceControlHandle, const std::string& name, uint32_t, ServiceControlHandle& service) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        service = nullptr;
        if (services_.count(name) == 0) return kErrorServiceDoesNotExist;
        service = NewHandle(name);
        return 0;
    }
    // The new record keeps the defaults for every field that Create does not take, such as error
    // control, dependencies and process id.
    uint32_t Create(ServiceControlHandle, const std::string& name, const std::string& displayName, uint32_t,
                    uint32_t serviceType, uint32_t startType, const std::string& binaryPath,
                    ServiceControlHandle& service) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        service = nullptr;
        if (services_.count(name) != 0) return kErrorServiceExists;
        Service record;
        record.type = serviceType;
        record.startType = startType;
        record.displayName = displayName;
        record.binaryPath = binaryPath;
        services_[name] = record;
        service = NewHandle(name);
        return 0;
    }
    // Create takes and releases the mutex itself, and std::mutex is not recursive, so the lock is
    // taken again only afterwards. Only Create's call is counted, so CreateConfigured raises Calls
    // by one.
    uint32_t CreateConfigured(ServiceControlHandle manager, const std::string& name, uint32_t access,
                              const ServiceConfig& config, ServiceControlHandle& service) override {
        const uint32_t error = Create(manager, name, config.displayName, access, config.serviceType, config.startType,
                                      config.binaryPath, service);
        if (error == 0) {
            const std::lock_guard lock(mutex_);
            // Fills error control and dependencies, which Create does not take, and writes the
            // other configuration fields again with the same values.
            SetConfig(services_.at(name), config);
        }
        return error;
    }
    uint32_t ChangeConfig(ServiceControlHandle handle, const ServiceConfig& config) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        // A handle whose service was deleted makes at throw std::out_of_range here. QueryStatus
        // and QueryConfig answer kErrorServiceDoesNotExist instead.
        Service& service = services_.at(NameOf(handle));
        if (service.changeConfigError != 0) return service.changeConfigError;
        SetConfig(service, config);
        return 0;
    }
    uint32_t QueryStatus(ServiceControlHandle handle, ServiceStatusProcess& status) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        const auto found = services_.find(NameOf(handle));
        if (found == services_.end()) return kErrorServiceDoesNotExist;
        // Zeroed first, so only type, state and process id carry values and every other status
        // field reads 0.
        status = {};
        status.serviceType = found->second.type;
        status.currentState = found->second.state;
        status.processId = found->second.processId;
        return 0;
    }
    uint32_t QueryConfig(ServiceControlHandle handle, ServiceConfig& config) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        const auto found = services_.find(NameOf(handle));
        if (found == services_.end()) return kErrorServiceDoesNotExist;
        const Service& service = found->second;
        // The aggregate follows ServiceConfig's member order: type, start type, error control,
        // binary path, display name and dependencies.
        config = {service.type,       service.startType,   service.errorControl,
                  service.binaryPath, service.displayName, service.dependencies};
        return 0;
    }
    // The start arguments are ignored. With stateAfterStart set to kServiceStopped, the service is
    // stopped again at once, so a second Start succeeds again.
    uint32_t Start(ServiceControlHandle handle, const std::vector<std::string>&) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        Service& service = services_.at(NameOf(handle));
        ++service.starts;
        if (service.startError != 0) return service.startError;
        // Any state but stopped counts as running, including the pending states.
        if (service.state != kServiceStopped) return kErrorServiceAlreadyRunning;
        service.state = service.stateAfterStart;
        return 0;
    }
    // Controls other than stop change nothing and report the current state with 0.
    uint32_t Control(ServiceControlHandle handle, uint32_t control, ServiceStatusProcess& status) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        Service& service = services_.at(NameOf(handle));
        status = {};
        if (control == kServiceControlStop) {
            ++service.stops;
            if (service.stopError != 0) return service.stopError;
            // Once startError and stopError are clear, stopping a stopped service answers
            // kErrorServiceNotActive. A stop-pending service is stopped again, or stays pending
            // when stopStaysPending is set.
            if (service.state == kServiceStopped) return kErrorServiceNotActive;
            service.state = service.stopStaysPending ? kServiceStopPending : kServiceStopped;
        }
        // On an error return, this line is not reached and status stays zeroed.
        status.currentState = service.state;
        return 0;
    }
    // Unlike ChangeStartTypeAndPath, this change has no injectable error and always succeeds.
    uint32_t ChangeStartType(ServiceControlHandle handle, uint32_t startType) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        services_.at(NameOf(handle)).startType = startType;
        return 0;
    }
    uint32_t ChangeStartTypeAndPath(ServiceControlHandle handle, uint32_t startType,
                                    const std::string& binaryPath) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        Service& service = services_.at(NameOf(handle));
        if (service.changeConfigError != 0) return service.changeConfigError;
        service.startType = startType;
        service.binaryPath = binaryPath;
        return 0;
    }
    uint32_t SetFailureActions(ServiceControlHandle handle, const ServiceFailureActions& actions) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        Service& service = services_.at(NameOf(handle));
        if (service.failureActionsError != 0) return service.failureActionsError;
        service.failureActions = actions;
        return 0;
    }
    // Never fails: it reports whatever was last set, or the default-constructed actions.
    uint32_t QueryFailureActions(ServiceControlHandle handle, ServiceFailureActions& actions) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        actions = services_.at(NameOf(handle)).failureActions;
        return 0;
    }
    uint32_t SetFailureActionsOnNonCrash(ServiceControlHandle handle, bool enabled) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        Service& service = services_.at(NameOf(handle));
        if (service.nonCrashFlagError != 0) return service.nonCrashFlagError;
        service.failureActionsOnNonCrash = enabled;
        return 0;
    }
    uint32_t QueryFailureActionsOnNonCrash(ServiceControlHandle handle, bool& enabled) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        enabled = services_.at(NameOf(handle)).failureActionsOnNonCrash;
        return 0;
    }
    // The record goes at once, and deleting an unknown name also answers 0. Handles to a deleted
    // service can still be closed.
    uint32_t Delete(ServiceControlHandle handle) override {
        const std::lock_guard lock(mutex_);
        ++calls_;
        services_.erase(NameOf(handle));
        return 0;
    }

    // Close is not counted in calls_, and a null handle leaves the handle count alone.
    void Close(ServiceControlHandle handle) override {
        if (handle == nullptr) return;
        const std::lock_guard lock(mutex_);
        --openHandles_;
        delete static_cast<std::string*>(handle);
    }

private:
    // Copies every configuration field but leaves the state, counters, injected errors and failure
    // actions as they were.
    static void SetConfig(Service& service, const ServiceConfig& config) {
        service.type = config.serviceType;
        service.startType = config.startType;
        service.errorControl = config.errorControl;
        service.binaryPath = config.binaryPath;
        service.displayName = config.displayName;
        service.dependencies = config.dependencies;
    }

    // Called with the mutex held.
    ServiceControlHandle NewHandle(const std::string& name) {
        // The caller owns the new string until it passes the handle to Close.
        ++openHandles_;
        return new std::string(name);
    }
    // Returns a copy of the name. The handle must not be null, since it is dereferenced.
    static std::string NameOf(ServiceControlHandle handle) { return *static_cast<std::string*>(handle); }

    std::mutex mutex_;
    std::map<std::string, Service> services_;
    uint32_t calls_ = 0;
    int openHandles_ = 0;
};

}  // namespace qvsky::platform
