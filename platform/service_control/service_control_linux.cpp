// The control side of the stand-in service manager: each call is one request on a fresh connection
// to the manager's socket (service_control_protocol_linux.h). The handles only remember names.
#include "platform/service_control/service_control.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/handles/fd_linux.h"
#include "platform/handles/seqpacket_socket_linux.h"
#include "platform/handles/handle_object_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/service_control/service_control_protocol_linux.h"

namespace qvsky::platform {
namespace {

namespace protocol = service_control_protocol;

// A kernel driver's start waits for its entry: the manager answers within its own 30 s limit.
constexpr int kReplyPatienceMs = 60'000;

// OpenManager proves only that the manager answers a ping; the handle carries no connection. Open
// and Create check for this type with dynamic_cast.
class ManagerHandle final : public HandleObject {};

// A service request sends this name as its first field, and each call connects afresh, so the
// handle holds nothing but the name.
class ServiceHandle final : public HandleObject {
public:
    explicit ServiceHandle(std::string serviceName) : name(std::move(serviceName)) {}
    const std::string name;
};

// The reply, or nothing when the manager could not be reached or answered nothing readable.
std::optional<protocol::Message> Ask(const protocol::Message& request) {
    // The socket is closed when UniqueFd leaves scope, on every return path.
    const UniqueFd socket = ConnectSeqPacket(RuntimeDirectory() + "/" + protocol::kSocketFileName);
    if (!socket) return std::nullopt;
    const std::string bytes = protocol::Encode(request);
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE. A short send
    // counts as failure, so a request is never sent in part.
    if (send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    // poll is retried when a signal interrupts it. A timeout returns 0 and other errors return -1;
    // both end the request with no reply.
    pollfd watched{socket.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, kReplyPatienceMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return std::nullopt;
    // A SOCK_SEQPACKET recv reads one whole record, up to the buffer size. A length of 0 means the
    // manager closed the connection without replying.
    std::string reply(protocol::kMaxMessageBytes, '\0');
    const ssize_t length = recv(socket.get(), reply.data(), reply.size(), 0);
    if (length <= 0) return std::nullopt;
    reply.resize(static_cast<size_t>(length));
    // Decode rejects a reply shorter than its 4-byte head or whose last field lacks its NUL.
    return protocol::Decode(reply);
}

// The reply's error, with its fields in `fields`.
uint32_t Request(uint32_t operation, std::vector<std::string> arguments, std::vector<std::string>* fields = nullptr) {
    // An unreachable manager and an unreadable reply both become kRpcServerUnavailable. The fields
    // are copied even when the head is nonzero; Control relies on this.
    const std::optional<protocol::Message> reply = Ask({operation, std::move(arguments)});
    if (!reply) return kRpcServerUnavailable;
    if (fields != nullptr) *fields = reply->fields;
    return reply->head;
}

// dynamic_cast yields null for a manager handle and for a null handle. Service calls given either
// answer kErrorInvalidHandle without contacting the manager.
const ServiceHandle* Service(ServiceControlHandle handle) {
    return dynamic_cast<const ServiceHandle*>(static_cast<HandleObject*>(handle));
}

// The check asks for exactly nine numeric fields in the protocol's order. Fields before a bad one
// are already written, so on false the status may be partly overwritten.
bool ReadStatus(const std::vector<std::string>& fields, ServiceStatusProcess& status) {
    uint32_t* const targets[] = {&status.serviceType,
                                 &status.currentState,
                                 &status.controlsAccepted,
                                 &status.win32ExitCode,
                                 &status.serviceSpecificExitCode,
                                 &status.checkPoint,
                                 &status.waitHint,
                                 &status.processId,
                                 &status.serviceFlags};
    if (fields.size() != std::size(targets)) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::optional<uint32_t> value = protocol::ParseNumber(fields[i]);
        if (!value) return false;
        *targets[i] = *value;
    }
    return true;
}

// The order is name, display name, type, start type, error control, binary path, then each
// dependency; two dependencies give eight fields.
std::vector<std::string> ConfigFields(const std::string& name, const ServiceConfig& config) {
    std::vector<std::string> fields{name,
                                    config.displayName,
                                    std::to_string(config.serviceType),
                                    std::to_string(config.startType),
                                    std::to_string(config.errorControl),
                                    config.binaryPath};
    fields.insert(fields.end(), config.dependencies.begin(), config.dependencies.end());
    return fields;
}

// The reply fields of FailureActions, or nothing when they are not whole.
std::optional<ServiceFailureActions> ReadFailureActions(const std::vector<std::string>& fields) {
    // Three fixed fields and whole type-and-delay pairs: seven fields give two actions, while six
    // leave half a pair and are rejected.
    if (fields.size() < 3 || (fields.size() - 3) % 2 != 0) return std::nullopt;
    const auto reset = protocol::ParseNumber(fields[0]);
    if (!reset) return std::nullopt;
    ServiceFailureActions actions{*reset, fields[1], fields[2], {}};
    for (size_t i = 3; i < fields.size(); i += 2) {
        const auto type = protocol::ParseNumber(fields[i]);
        const auto delay = protocol::ParseNumber(fields[i + 1]);
        if (!type || !delay) return std::nullopt;
        actions.actions.push_back({*type, *delay});
    }
    return actions;
}

class LinuxServiceControl final : public IServiceControl {
public:
    // The access mask is not sent. The error is the manager's own answer or kRpcServerUnavailable,
    // and a handle exists only on success.
    uint32_t OpenManager(uint32_t, ServiceControlHandle& manager) override {
        manager = nullptr;
        const uint32_t error = Request(protocol::kPing, {});
        if (error == 0) manager = new ManagerHandle();
        return error;
    }

    uint32_t Open(ServiceControlHandle manager, const std::string& name, uint32_t,
                  ServiceControlHandle& service) override {
        service = nullptr;
        // The handle type is checked before any request, so a null or service handle gives
        // kErrorInvalidHandle without a connection.
        if (dynamic_cast<ManagerHandle*>(static_cast<HandleObject*>(manager)) == nullptr) return kErrorInvalidHandle;
        const uint32_t error = Request(protocol::kOpen, {name});
        if (error == 0) service = new ServiceHandle(name);
        return error;
    }

    uint32_t Create(ServiceControlHandle manager, const std::string& name, const std::string& displayName, uint32_t,
                    uint32_t serviceType, uint32_t startType, const std::string& binaryPath,
                    ServiceControlHandle& service) override {
        service = nullptr;
        if (dynamic_cast<ManagerHandle*>(static_cast<HandleObject*>(manager)) == nullptr) return kErrorInvalidHandle;
        // The access mask is not sent; these five fields follow the protocol's Create layout.
        const uint32_t error = Request(
            protocol::kCreate, {name, displayName, std::to_string(serviceType), std::to_string(startType), binaryPath});
        if (error == 0) service = new ServiceHandle(name);
        return error;
    }

    uint32_t CreateConfigured(ServiceControlHandle manager, const std::string& name, uint32_t,
                              const ServiceConfig& config, ServiceControlHandle& service) override {
        service = nullptr;
        if (dynamic_cast<ManagerHandle*>(static_cast<HandleObject*>(manager)) == nullptr) return kErrorInvalidHandle;
        const uint32_t error = Request(protocol::kCreateConfigured, ConfigFields(name, config));
        if (error == 0) service = new ServiceHandle(name);
        return error;
    }

    uint32_t ChangeConfig(ServiceControlHandle handle, const ServiceConfig& config) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        return Request(protocol::kChangeConfig, ConfigFields(service->name, config));
    }

    uint32_t QueryStatus(ServiceControlHandle handle, ServiceStatusProcess& status) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        std::vector<std::string> fields;
        const uint32_t error = Request(protocol::kStatus, {service->name}, &fields);
        if (error != 0) return error;
        // A reply whose fields do not parse is treated as no reply.
        return ReadStatus(fields, status) ? 0 : kRpcServerUnavailable;
    }

    uint32_t QueryConfig(ServiceControlHandle handle, ServiceConfig& config) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        std::vector<std::string> fields;
        const uint32_t error = Request(protocol::kConfig, {service->name}, &fields);
        if (error != 0) return error;
        // The reply order differs from ConfigFields: the three numbers come first, then the binary
        // path, then the display name. Every field from index 5 on is a dependency.
        if (fields.size() < 5) return kRpcServerUnavailable;
        const auto type = protocol::ParseNumber(fields[0]);
        const auto start = protocol::ParseNumber(fields[1]);
        const auto errorControl = protocol::ParseNumber(fields[2]);
        if (!type || !start || !errorControl) return kRpcServerUnavailable;
        config = {*type, *start, *errorControl, fields[3], fields[4], {fields.begin() + 5, fields.end()}};
        return 0;
    }

    uint32_t Start(ServiceControlHandle handle, const std::vector<std::string>& arguments) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        // The service's name goes first, followed by its start arguments in order.
        std::vector<std::string> fields{service->name};
        fields.insert(fields.end(), arguments.begin(), arguments.end());
        return Request(protocol::kStart, std::move(fields));
    }

    uint32_t Control(ServiceControlHandle handle, uint32_t control, ServiceStatusProcess& status) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        std::vector<std::string> fields;
        // The event type and session id are always sent as 0. The status is read even when the
        // error is nonzero, because the manager sends it on failure too; an unreadable status is
        // zeroed, and the manager's error is returned either way.
        const uint32_t error = Request(protocol::kControl, {service->name, std::to_string(control), "0", "0"}, &fields);
        if (!ReadStatus(fields, status)) status = {};
        return error;
    }

    uint32_t ChangeStartType(ServiceControlHandle handle, uint32_t startType) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        return Request(protocol::kSetStart, {service->name, std::to_string(startType)});
    }

    uint32_t ChangeStartTypeAndPath(ServiceControlHandle handle, uint32_t startType,
                                    const std::string& binaryPath) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        return Request(protocol::kSetStartAndPath, {service->name, std::to_string(startType), binaryPath});
    }

    uint32_t SetFailureActions(ServiceControlHandle handle, const ServiceFailureActions& actions) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        // Each action adds two fields, its type and its delay, matching what ReadFailureActions
        // expects.
        std::vector<std::string> fields{service->name, std::to_string(actions.resetPeriodSeconds),
                                        actions.rebootMessage, actions.command};
        for (const ServiceFailureAction& action : actions.actions) {
            fields.push_back(std::to_string(action.type));
            fields.push_back(std::to_string(action.delayMs));
        }
        return Request(protocol::kSetFailureActions, std::move(fields));
    }

    uint32_t QueryFailureActions(ServiceControlHandle handle, ServiceFailureActions& actions) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        std::vector<std::string> fields;
        const uint32_t error = Request(protocol::kFailureActions, {service->name}, &fields);
        if (error != 0) return error;
        std::optional<ServiceFailureActions> read = ReadFailureActions(fields);
        if (!read) return kRpcServerUnavailable;
        actions = std::move(*read);
        return 0;
    }

    uint32_t SetFailureActionsOnNonCrash(ServiceControlHandle handle, bool enabled) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        return Request(protocol::kSetNonCrashFlag, {service->name, enabled ? "1" : "0"});
    }

    uint32_t QueryFailureActionsOnNonCrash(ServiceControlHandle handle, bool& enabled) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        std::vector<std::string> fields;
        const uint32_t error = Request(protocol::kNonCrashFlag, {service->name}, &fields);
        if (error != 0) return error;
        // Anything but a single "0" or "1" is treated as unreadable.
        if (fields.size() != 1 || (fields[0] != "0" && fields[0] != "1")) return kRpcServerUnavailable;
        enabled = fields[0] == "1";
        return 0;
    }

    uint32_t Delete(ServiceControlHandle handle) override {
        const ServiceHandle* service = Service(handle);
        if (service == nullptr) return kErrorInvalidHandle;
        return Request(protocol::kDelete, {service->name});
    }

    void Close(ServiceControlHandle handle) override {
        // Closing sends no request to the manager; a null handle is ignored.
        if (handle != nullptr) CloseServiceControlHandle(handle);
    }
};

}  // namespace

IServiceControl& SystemServiceControl() {
    // LinuxServiceControl holds no state, so every caller shares this one instance, built on the
    // first call.
    static LinuxServiceControl control;
    return control;
}

}  // namespace qvsky::platform
