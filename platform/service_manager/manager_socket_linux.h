// Linux only: the message sockets between the stand-in service manager and its clients
// (SOCK_SEQPACKET, one datagram = one message), shared by the manager program and the control side.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/service_control/service_control_protocol_linux.h"

namespace qvsky::platform::manager_socket {

inline bool SendAll(int socket, const std::string& message) {
    return send(socket, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

inline std::optional<std::string> Receive(int socket, int timeoutMs) {
    pollfd watched{socket, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return std::nullopt;
    std::string buffer(service_control_protocol::kMaxMessageBytes, '\0');
    ssize_t length;
    do {
        length = recv(socket, buffer.data(), buffer.size(), 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

}  // namespace qvsky::platform::manager_socket
