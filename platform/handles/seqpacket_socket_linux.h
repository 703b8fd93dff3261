// Linux backends only: the client end of a local message socket (AF_UNIX, SOCK_SEQPACKET: one
// datagram = one message), as the stand-in service manager and the driver host serve them. A header
// alone, since the driver host's device socket client is linked without the platform library.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "platform/handles/fd_linux.h"

namespace qvsky::platform {

// Whether `path` fits a socket address.
inline bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

// A socket connected to the socket file at `path`, closed at an exec; an empty one when the path
// does not fit or nothing answers there.
inline UniqueFd ConnectSeqPacket(const std::string& path) {
    if (!FitsSocketAddress(path)) return UniqueFd();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket && connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        socket.reset();
    }
    return socket;
}

}  // namespace qvsky::platform
