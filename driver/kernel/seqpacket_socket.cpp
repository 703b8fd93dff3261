// Listening, connecting, and the stop event: an eventfd that stays signalled, so that every wait
// that polls it ends once the owner stops.
#include "driver/kernel/seqpacket_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qvsky::kernel {

// Zero-filling first keeps sun_path NUL-terminated; the path must be strictly shorter than
// sun_path so at least one NUL byte remains.
bool SocketAddressOf(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

int ConnectSeqPacket(const std::string& path) {
    sockaddr_un address;
    if (!SocketAddressOf(path, &address)) return -1;
    // SOCK_SEQPACKET keeps message boundaries, and SOCK_CLOEXEC keeps the descriptor out of
    // executed children.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The descriptor is closed on failure, so the caller owns one only when it is returned.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Steps run in order: probe for a live server, replace a stale socket file, bind under a
// restrictive umask, chmod, listen, then create the stop event; every failure closes listenSocket.
std::unique_ptr<SeqPacketListener> SeqPacketListener::Listen(const std::string& path, int backlog, std::string* error) {
    sockaddr_un address;
    if (!SocketAddressOf(path, &address)) {
        *error = "socket path too long: " + path;
        return nullptr;
    }
    const int listenSocket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // A server that still answers there keeps its socket; only a stale socket file is replaced.
    const int live = ConnectSeqPacket(path);
    if (live >= 0) {
        close(live);
        close(listenSocket);
        *error = "another server is listening on " + path;
        return nullptr;
    }
    struct stat existing;
    // lstat does not follow symbolic links, so a link at path counts as a non-socket and is left
    // in place.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            close(listenSocket);
            *error = "not a socket file, left in place: " + path;
            return nullptr;
        }
        unlink(path.c_str());
    }
    // Created inaccessible, so that no other user can connect in the moment before chmod.
    const mode_t previousMask = umask(0177);
    const bool bound = bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    umask(previousMask);
    // Any failing step reports the errno of that step.
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(listenSocket, backlog) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(listenSocket);
        return nullptr;
    }
    // The counter starts at 0; Stop writes 1 and nothing reads it, so it stays readable for every
    // later poll.
    const int stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        close(listenSocket);
        // bind has already created the socket file, so it is removed.
        unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<SeqPacketListener>(new SeqPacketListener(path, listenSocket, stopEvent));
}

SeqPacketListener::SeqPacketListener(std::string path, int socket, int stopEvent)
    : path_(std::move(path)), socket_(socket), stopEvent_(stopEvent) {}

SeqPacketListener::~SeqPacketListener() {
    close(socket_);
    close(stopEvent_);
}

// A failed accept4 goes back to waiting instead of returning; only a stop gives -1.
int SeqPacketListener::Accept() {
    for (;;) {
        if (!WaitReadable(socket_)) return -1;
        const int socket = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) return socket;
    }
}

// poll blocks with no timeout and retries after EINTR. The stop event is checked first, so it wins
// when both are ready; any revents on the socket, such as a hang-up, counts as readable.
bool SeqPacketListener::WaitReadable(int socket) {
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents & POLLIN) return false;
        if (fds[0].revents != 0) return true;
    }
}

// The write result is ignored; unlinking stops new clients from finding the socket, while both
// descriptors stay open until destruction.
void SeqPacketListener::Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopEvent_, &one, sizeof(one));
    unlink(path_.c_str());
}

}  // namespace qvsky::kernel
