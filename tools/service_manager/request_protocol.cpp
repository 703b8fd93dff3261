// The control side's requests (service_control_protocol_linux.h): one request and one reply per
// connection, answered from the services' records and states.
#include "tools/service_manager/service_manager.h"

#include <sys/socket.h>

#include "platform/handles/fd_linux.h"
#include "platform/service_manager/manager_socket_linux.h"

namespace qvsky::service_manager {
namespace {

// As Windows' manager lets every user query a service (and so learn its process), the stand-in
// answers queries to anyone; every change is root's alone.
bool MayRequest(int connection, uint32_t operation) {
    // The read-only operations (ping, open, status, configuration, failure actions and the
    // non-crash flag) are answered for any peer. Every other operation, including the run-task
    // request and any unknown head, falls through to the credential check below.
    switch (operation) {
        case control_protocol::kPing:
        case control_protocol::kOpen:
        case control_protocol::kStatus:
        case control_protocol::kConfig:
        case control_protocol::kFailureActions:
        case control_protocol::kNonCrashFlag:
            return true;
        default:
            break;
    }
    // SO_PEERCRED gives the peer's credentials as they were when it connected. A failed getsockopt
    // refuses the request just as a non-root uid does, so only uid 0 may change anything.
    ucred peer{};
    socklen_t length = sizeof(peer);
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == 0;
}

}  // namespace

using platform::manager_socket::Receive;
using platform::manager_socket::SendAll;

// One request is read with a limit of 5000 passed to Receive. Nothing received, or bytes that do
// not decode, end the exchange with no reply at all.
void ServiceManager::ServeRequest(UniqueFd connection) {
    const std::optional<std::string> bytes = Receive(connection.get(), 5000);
    const std::optional<control_protocol::Message> request = bytes ? control_protocol::Decode(*bytes) : std::nullopt;
    if (!request) return;
    // The default answer is invalid parameter with no fields. Any case below whose field count
    // does not match, and any unknown head, sends exactly this.
    control_protocol::Message reply{kErrorInvalidParameter, {}};
    const auto& f = request->fields;
    // The permission check runs before any handler sees the fields. A refused caller gets access
    // denied whatever it sent, even a malformed field list.
    if (!MayRequest(connection.get(), request->head)) {
        SendAll(connection.get(), control_protocol::Encode({kErrorAccessDenied, {}}));
        return;
    }
    // Each case checks the field count before a handler indexes f, because the handlers read fixed
    // positions unchecked. For example, a status request with two fields never reaches QueryStatus
    // and answers invalid parameter.
    switch (request->head) {
        case control_protocol::kPing:
            reply.head = 0;
            break;
        case control_protocol::kOpen:
            if (f.size() == 1) reply.head = Open(f[0]);
            break;
        case control_protocol::kCreate:
            if (f.size() == 5) reply.head = Create(f);
            break;
        case control_protocol::kStatus:
            if (f.size() == 1) reply.head = QueryStatus(f[0], reply.fields);
            break;
        case control_protocol::kConfig:
            if (f.size() == 1) reply.head = QueryConfig(f[0], reply.fields);
            break;
        case control_protocol::kStart:
            // The first field names the service; the remaining fields, possibly none, are passed
            // on as the start arguments.
            if (!f.empty()) reply.head = Start(f[0], std::vector<std::string>(f.begin() + 1, f.end()));
            break;
        case control_protocol::kControl:
            if (f.size() == 4) reply.head = Control(f, reply.fields);
            break;
        case control_protocol::kSetStart:
            if (f.size() == 2) reply.head = SetStartType(f[0], f[1]);
            break;
        case control_protocol::kDelete:
            if (f.size() == 1) reply.head = Delete(f[0]);
            break;
        case control_protocol::kCreateConfigured:
            if (f.size() >= 6) reply.head = CreateConfigured(f);
            break;
        case control_protocol::kChangeConfig:
            if (f.size() >= 6) reply.head = ChangeConfig(f);
            break;
        case control_protocol::kSetStartAndPath:
            if (f.size() == 3) reply.head = SetStartTypeAndPath(f);
            break;
        case control_protocol::kSetFailureActions:
            // There is no count check here, because SetFailureActions refuses an empty list itself
            // and leaves the rest of the format to FailureActionsOf.
            reply.head = SetFailureActions(f);
            break;
        case control_protocol::kFailureActions:
            if (f.size() == 1) reply.head = QueryFailureActions(f[0], reply.fields);
            break;
        case control_protocol::kSetNonCrashFlag:
            if (f.size() == 2) reply.head = SetNonCrashFlag(f[0], f[1]);
            break;
        case control_protocol::kNonCrashFlag:
            if (f.size() == 1) reply.head = QueryNonCrashFlag(f[0], reply.fields);
            break;
        case kRunTaskRequest:
            // This request goes to the task runner, not to the services. Its result is sent back
            // as the head with no fields.
            if (f.size() == 1) reply.head = tasks_.RunNow(f[0]);
            break;
        default:
            break;
    }
    // The reply goes out even when a handler failed; its error travels in the head.
    SendAll(connection.get(), control_protocol::Encode(reply));
}

uint32_t ServiceManager::Open(const std::string& name) {
    const std::lock_guard lock(mutex_);
    // Open only tests that the name is in the map; nothing is kept for the caller. A service
    // marked for deletion still opens for as long as it stays in the map.
    return FindLocked(name) ? 0 : kErrorServiceDoesNotExist;
}

// A plain create is a configured one with normal error control and no dependencies.
uint32_t ServiceManager::Create(const std::vector<std::string>& f) {
    // The plain form's fifth field moves to sixth place, after the normal error control inserted
    // as decimal text, to form the six fields ConfigurationOf reads.
    return CreateConfigured({f[0], f[1], f[2], f[3], std::to_string(kServiceErrorNormal), f[4]});
}

uint32_t ServiceManager::CreateConfigured(const std::vector<std::string>& f) {
    // The name check, the parse and the status reset all run before the lock is taken. The lock
    // then covers only the lookup, the save and the insert.
    if (!ValidName(f[0])) return kErrorInvalidName;
    auto service = std::make_shared<Service>();
    if (!ConfigurationOf(f, *service)) return kErrorInvalidParameter;
    ResetStatus(*service);
    const std::lock_guard lock(mutex_);
    if (const auto existing = FindLocked(service->name)) {
        // A name already present answers marked-for-delete while its service is on its way out,
        // and exists otherwise.
        return existing->markedForDelete ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    }
    // The record is saved before the service enters the map, so a failed save leaves neither a
    // record nor an entry.
    if (!SaveRecord(records_, *service)) return kErrorGenFailureOfRecord;
    Log("created " + service->name);
    services_[service->name] = std::move(service);
    return 0;
}

uint32_t ServiceManager::ChangeConfig(const std::vector<std::string>& f) {
    Service configuration;
    // The fields are parsed outside the lock, but the result is reported only after the existence
    // and deletion checks. A missing service therefore answers does-not-exist even when its fields
    // are bad.
    const bool valid = ConfigurationOf(f, configuration);
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(f[0]);
    if (!service) return kErrorServiceDoesNotExist;
    if (service->markedForDelete) return kErrorServiceMarkedForDelete;
    // The type cannot change through this request: a different type answers invalid parameter.
    if (!valid || configuration.type != service->type) return kErrorInvalidParameter;
    Service previous;
    // The old configuration is kept so that a failed save puts it back, leaving the service in
    // memory as its record on disk.
    CopyConfiguration(*service, previous);
    CopyConfiguration(configuration, *service);
    if (!SaveRecord(records_, *service)) {
        CopyConfiguration(previous, *service);
        return kErrorGenFailureOfRecord;
    }
    return 0;
}

// Nine decimal fields come out in this fixed order, which readers on the control side must follow.
// For example, a running service with process 1234 carries its state in the second field and 1234
// in the eighth.
std::vector<std::string> ServiceManager::StatusFields(const ServiceStatusProcess& s) {
    std::vector<std::string> fields;
    for (const uint32_t value : {s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                                 s.serviceSpecificExitCode, s.checkPoint, s.waitHint, s.processId, s.serviceFlags}) {
        fields.push_back(std::to_string(value));
    }
    return fields;
}

uint32_t ServiceManager::QueryStatus(const std::string& name, std::vector<std::string>& fields) {
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    fields = StatusFields(service->status);
    return 0;
}

uint32_t ServiceManager::QueryConfig(const std::string& name, std::vector<std::string>& fields) {
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    // Five fixed fields come first, then one field per dependency, so a service without
    // dependencies answers exactly five.
    fields = {std::to_string(service->type), std::to_string(service->startType), std::to_string(service->errorControl),
              service->binaryPath, service->displayName};
    fields.insert(fields.end(), service->dependencies.begin(), service->dependencies.end());
    return 0;
}

template <typename Change>
uint32_t ServiceManager::ChangeRecord(const std::string& name, Change change) {
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    if (service->markedForDelete) return kErrorServiceMarkedForDelete;
    Service previous;
    CopyConfiguration(*service, previous);
    // The failure actions and the non-crash flag are kept alongside the configuration, because the
    // changes made through here also touch them. A failed save restores all three.
    previous.failureActions = service->failureActions;
    previous.failureActionsOnNonCrash = service->failureActionsOnNonCrash;
    // A refused change returns before any save. The lambdas in this file check before they write,
    // so the service is untouched then.
    if (const uint32_t error = change(*service); error != 0) return error;
    if (!SaveRecord(records_, *service)) {
        CopyConfiguration(previous, *service);
        service->failureActions = previous.failureActions;
        service->failureActionsOnNonCrash = previous.failureActionsOnNonCrash;
        return kErrorGenFailureOfRecord;
    }
    return 0;
}

uint32_t ServiceManager::SetStartType(const std::string& name, const std::string& value) {
    return ChangeRecord(name, [&](Service& service) -> uint32_t {
        // The start type is checked against the service's own type, which is only read under the
        // lock inside the change.
        const auto startType = control_protocol::ParseNumber(value);
        if (!startType || !ValidStartType(service.type, *startType)) return kErrorInvalidParameter;
        service.startType = *startType;
        return 0;
    });
}

uint32_t ServiceManager::SetStartTypeAndPath(const std::vector<std::string>& f) {
    return ChangeRecord(f[0], [&](Service& service) -> uint32_t {
        const auto startType = control_protocol::ParseNumber(f[1]);
        // The new path must be non-empty and hold no newline; either fault refuses the whole
        // change, start type included.
        if (!startType || !ValidStartType(service.type, *startType) || f[2].empty() ||
            f[2].find('\n') != std::string::npos) {
            return kErrorInvalidParameter;
        }
        service.startType = *startType;
        service.binaryPath = f[2];
        return 0;
    });
}

uint32_t ServiceManager::SetFailureActions(const std::vector<std::string>& f) {
    // This check comes before f[0] is read. The actions are parsed outside the lock, and a bad
    // list is only reported once the service has been found.
    if (f.empty()) return kErrorInvalidParameter;
    platform::ServiceFailureActions actions;
    const bool valid = FailureActionsOf(f, actions);
    return ChangeRecord(f[0], [&](Service& service) -> uint32_t {
        if (!valid) return kErrorInvalidParameter;
        service.failureActions = std::move(actions);
        return 0;
    });
}

uint32_t ServiceManager::QueryFailureActions(const std::string& name, std::vector<std::string>& fields) {
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    fields = FailureActionFields(service->failureActions);
    return 0;
}

uint32_t ServiceManager::SetNonCrashFlag(const std::string& name, const std::string& value) {
    return ChangeRecord(name, [&](Service& service) -> uint32_t {
        // Only the exact texts "0" and "1" pass; "01" or "true" answer invalid parameter.
        if (value != "0" && value != "1") return kErrorInvalidParameter;
        service.failureActionsOnNonCrash = value == "1";
        return 0;
    });
}

uint32_t ServiceManager::QueryNonCrashFlag(const std::string& name, std::vector<std::string>& fields) {
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    fields = {service->failureActionsOnNonCrash ? "1" : "0"};
    return 0;
}

uint32_t ServiceManager::Delete(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    if (service->markedForDelete) return kErrorServiceMarkedForDelete;
    // The mark and the removal of the record happen at once. The entry leaves the map now only
    // when the service is stopped with no process; otherwise it stays, answering queries and
    // refusing changes, until ForgetIfDeletedLocked erases it.
    service->markedForDelete = true;
    RemoveRecord(records_, name);
    if (service->status.currentState == kServiceStopped && service->pid == 0) services_.erase(name);
    Log("deleted " + name);
    return 0;
}

// A stopped service marked for deletion goes now.
void ServiceManager::ForgetIfDeletedLocked(const std::shared_ptr<Service>& service) {
    // The caller holds mutex_. The entry is erased only when the map still holds this very object,
    // so a caller holding an older pointer cannot remove another service of the same name.
    if (service->markedForDelete && service->status.currentState == kServiceStopped && service->pid == 0 &&
        FindLocked(service->name) == service) {
        services_.erase(service->name);
    }
}

uint32_t ServiceManager::Control(const std::vector<std::string>& f, std::vector<std::string>& fields) {
    const auto control = control_protocol::ParseNumber(f[1]);
    const auto eventType = control_protocol::ParseNumber(f[2]);
    const auto sessionId = control_protocol::ParseNumber(f[3]);
    // All three numbers must parse before the service is looked up.
    if (!control || !eventType || !sessionId) return kErrorInvalidParameter;
    std::shared_ptr<Service> service;
    {
        const std::lock_guard lock(mutex_);
        // The shared pointer is taken under the manager lock, which is then released, so the
        // service stays alive for this control even if it is deleted meanwhile.
        service = FindLocked(f[0]);
    }
    if (!service) return kErrorServiceDoesNotExist;
    // The per-service control mutex is taken before mutex_, so only one control at a time proceeds
    // per service. DeliverControl receives the unique_lock itself.
    const std::lock_guard serialised(service->controlMutex);
    std::unique_lock lock(mutex_);
    const uint32_t error = DeliverControl(lock, *service, *control, *eventType, *sessionId);
    // The status fields are filled even when the control failed, so the caller sees the state
    // after the attempt.
    fields = StatusFields(service->status);
    return error;
}

}  // namespace qvsky::service_manager
