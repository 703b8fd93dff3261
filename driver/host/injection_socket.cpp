// The injection socket's server and its one request and reply.
#include "driver/host/injection_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/kernel/device_socket_protocol.h"

namespace qvsky::driver_host {
namespace {

namespace wire = kernel::device_socket;

constexpr size_t kFamily = 0;
constexpr size_t kDirection = 4;
constexpr size_t kLocalAddress = 8;
constexpr size_t kRemoteAddress = 24;
constexpr size_t kLocalPort = 40;
constexpr size_t kRemotePort = 42;
constexpr size_t kProtocol = 44;
constexpr size_t kReserved = 45;

void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}
uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

bool AllZero(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

}  // namespace

std::string EncodeInjectionRequest(const ConnectionAttempt& attempt) {
    uint8_t bytes[kInjectionRequestBytes] = {};
    wire::PutU32(bytes + kFamily, static_cast<uint32_t>(attempt.family));
    wire::PutU32(bytes + kDirection, attempt.direction == ConnectionDirection::Inbound ? 0 : 1);
    std::memcpy(bytes + kLocalAddress, attempt.localAddress.data(), 16);
    std::memcpy(bytes + kRemoteAddress, attempt.remoteAddress.data(), 16);
    PutU16(bytes + kLocalPort, attempt.localPort);
    PutU16(bytes + kRemotePort, attempt.remotePort);
    bytes[kProtocol] = attempt.protocol;
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

std::optional<ConnectionAttempt> DecodeInjectionRequest(const uint8_t* data, size_t length) {
    if (length != kInjectionRequestBytes || !AllZero(data + kReserved, kInjectionRequestBytes - kReserved)) {
        return std::nullopt;
    }
    const uint32_t family = wire::GetU32(data + kFamily);
    const uint32_t direction = wire::GetU32(data + kDirection);
    if ((family != 4 && family != 6) || direction > 1) return std::nullopt;
    // An IPv4 address fills only the leading four bytes.
    if (family == 4 && (!AllZero(data + kLocalAddress + 4, 12) || !AllZero(data + kRemoteAddress + 4, 12))) {
        return std::nullopt;
    }
    ConnectionAttempt attempt;
    attempt.family = static_cast<int>(family);
    attempt.direction = direction == 0 ? ConnectionDirection::Inbound : ConnectionDirection::Outbound;
    std::memcpy(attempt.localAddress.data(), data + kLocalAddress, 16);
    std::memcpy(attempt.remoteAddress.data(), data + kRemoteAddress, 16);
    attempt.localPort = GetU16(data + kLocalPort);
    attempt.remotePort = GetU16(data + kRemotePort);
    attempt.protocol = data[kProtocol];
    return attempt;
}

std::unique_ptr<InjectionServer> InjectionServer::Start(const std::string& socketPath, std::string* error) {
    sockaddr_un address;
    if (!wire::SocketAddressOf(socketPath, &address)) {
        *error = "socket path too long: " + socketPath;
        return nullptr;
    }
    const int listenSocket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    unlink(socketPath.c_str());
    // Created inaccessible, so that no other user can connect in the moment before chmod.
    const mode_t previousMask = umask(0177);
    const bool bound = bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    umask(previousMask);
    if (!bound || chmod(socketPath.c_str(), 0600) != 0 || listen(listenSocket, 4) != 0) {
        *error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
        close(listenSocket);
        return nullptr;
    }
    const int stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        close(listenSocket);
        unlink(socketPath.c_str());
        return nullptr;
    }
    std::unique_ptr<InjectionServer> server(new InjectionServer(socketPath, listenSocket, stopEvent));
    server->thread_ = std::thread([raw = server.get()] { raw->Serve(); });
    return server;
}

InjectionServer::InjectionServer(std::string socketPath, int listenSocket, int stopEvent)
    : socketPath_(std::move(socketPath)), listenSocket_(listenSocket), stopEvent_(stopEvent) {}

InjectionServer::~InjectionServer() {
    Stop();
    close(listenSocket_);
    close(stopEvent_);
}

void InjectionServer::Stop() {
    if (stopped_.exchange(true)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopEvent_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    unlink(socketPath_.c_str());
}

void InjectionServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{listenSocket_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int socket = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        ServeConnection(socket);
        close(socket);
    }
}

void InjectionServer::ServeConnection(int socket) {
    uint8_t request[kInjectionRequestBytes + 1];
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        const ssize_t got = recv(socket, request, sizeof(request), 0);
        if (got <= 0) return;
        const auto attempt = DecodeInjectionRequest(request, static_cast<size_t>(got));
        if (!attempt) return;
        const Verdict verdict = InjectConnection(*attempt);
        uint8_t reply[kInjectionReplyBytes];
        wire::PutU32(reply, verdict.permitted ? 1 : 0);
        wire::PutU32(reply + 4, verdict.classifyOut.actionType);
        wire::PutU32(reply + 8, verdict.classifyOut.rights);
        if (send(socket, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) return;
    }
}

std::optional<Verdict> SendInjection(int socket, const ConnectionAttempt& attempt) {
    const std::string request = EncodeInjectionRequest(attempt);
    if (send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    uint8_t reply[kInjectionReplyBytes + 1];
    if (recv(socket, reply, sizeof(reply), 0) != static_cast<ssize_t>(kInjectionReplyBytes)) return std::nullopt;
    Verdict verdict;
    verdict.permitted = wire::GetU32(reply) == 1;
    verdict.classifyOut.actionType = wire::GetU32(reply + 4);
    verdict.classifyOut.rights = wire::GetU32(reply + 8);
    return verdict;
}

}  // namespace qvsky::driver_host
