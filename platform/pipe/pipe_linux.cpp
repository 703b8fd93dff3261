// Pipes as AF_UNIX SOCK_SEQPACKET sockets in the runtime directory. The instances of one pipe in
// this process share one listening socket, which lives (and keeps the name taken) as long as any of
// them; each instance accepts one client at a time. Waits are poll() on the socket and the stop
// signal's eventfd.
#include "platform/pipe/pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/handles/fd_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/user_sessions/administrators_linux.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace qvsky::platform {
namespace {

using Clock = std::chrono::steady_clock;

int StopFd(const PipeStopSignal* stop) {
    return stop == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(stop->Native()));
}

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Waits until fd is ready for events, the stop signal is set or the deadline passes; 0 when ready.
uint32_t WaitReady(int fd, short events, Clock::time_point deadline, const PipeStopSignal* stop) {
    for (;;) {
        const long long left =
            deadline == kNoDeadline
                ? -1
                : std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(),
                                        0, 1'000'000'000);
        pollfd fds[2] = {{fd, events, 0}, {StopFd(stop), POLLIN, 0}};
        const int ready = poll(fds, stop != nullptr ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return kErrorBrokenPipe;
        if (stop != nullptr && (fds[1].revents & POLLIN) != 0) return kErrorOperationAborted;
        if (fds[0].revents != 0) return 0;
        if (left == 0) return kErrorTimeout;
    }
}

Clock::time_point DeadlineAfter(uint32_t timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

sockaddr_un AddressOf(std::string_view name, bool& fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = RuntimeDirectory() + "/" + std::string(name);
    fits = path.size() < sizeof(address.sun_path);
    if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::optional<ucred> PeerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials;
}

std::optional<std::vector<gid_t>> PeerGroups(int fd) {
    std::vector<gid_t> groups(256);
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) return std::nullopt;
    groups.resize(length / sizeof(gid_t));
    return groups;
}

PipeIoResult SocketRead(int fd, std::span<uint8_t> buffer, uint32_t timeoutMs, const PipeStopSignal* stop) {
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        if (const uint32_t error = WaitReady(fd, POLLIN, deadline, stop); error != 0) return {error, 0};
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return {kErrorBrokenPipe, 0};
        // As a message-mode pipe says ERROR_MORE_DATA, except that the rest is gone.
        if (static_cast<size_t>(got) > buffer.size()) return {kErrorMoreData, buffer.size()};
        return {0, static_cast<size_t>(got)};
    }
}

PipeIoResult SocketWrite(int fd, std::span<const uint8_t> bytes, uint32_t timeoutMs, const PipeStopSignal* stop) {
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        if (const uint32_t error = WaitReady(fd, POLLOUT, deadline, stop); error != 0) return {error, 0};
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return {0, static_cast<size_t>(sent)};
        if (errno != EAGAIN && errno != EINTR) return {kErrorBrokenPipe, 0};
        // Writable, yet too little room for the whole message: let the reader catch up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<uint32_t> SocketPeerProcessId(int fd) {
    const auto credentials = PeerCredentials(fd);
    if (!credentials) return std::nullopt;
    return static_cast<uint32_t>(credentials->pid);
}

class ClientConnection final : public PipeConnection {
public:
    explicit ClientConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    PipeIoResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs, const PipeStopSignal* stop) override {
        return SocketRead(fd_.get(), buffer, timeoutMs, stop);
    }
    PipeIoResult Write(std::span<const uint8_t> bytes, uint32_t timeoutMs, const PipeStopSignal* stop) override {
        return SocketWrite(fd_.get(), bytes, timeoutMs, stop);
    }
    std::optional<uint32_t> PeerProcessId() override { return SocketPeerProcessId(fd_.get()); }

private:
    UniqueFd fd_;
};

// The listening socket of one pipe name; removes its name when the last instance goes.
class Listener {
public:
    Listener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    ~Listener() { unlink(path_.c_str()); }
    int Fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::string path_;
};

std::mutex listenersMutex;
std::map<std::string, std::weak_ptr<Listener>> listeners;

std::shared_ptr<Listener> OpenListener(const std::string& name, uint32_t& error) {
    bool fits = false;
    const sockaddr_un address = AddressOf(name, fits);
    if (!fits) {
        error = kErrorFileNotFound;
        return nullptr;
    }
    // A name that answers (or is too busy to) belongs to a running server: never take it over.
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe &&
        (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN)) {
        error = kErrorAccessDenied;
        return nullptr;
    }
    unlink(address.sun_path);
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno == EADDRINUSE ? kErrorAccessDenied : kErrorFileNotFound;
        return nullptr;
    }
    chmod(address.sun_path, 0666);
    if (listen(fd.get(), 16) != 0) {
        error = kErrorFileNotFound;
        unlink(address.sun_path);
        return nullptr;
    }
    return std::make_shared<Listener>(std::move(fd), address.sun_path);
}

class ServerInstance final : public PipeServerInstance {
public:
    ServerInstance(std::shared_ptr<Listener> listener, uint32_t bufferSize)
        : listener_(std::move(listener)), bufferSize_(static_cast<int>(bufferSize)) {}
    // An instance whose client the reception accepted.
    ServerInstance(std::shared_ptr<Listener> listener, uint32_t bufferSize, UniqueFd client)
        : listener_(std::move(listener)), bufferSize_(static_cast<int>(bufferSize)), client_(std::move(client)) {
        setsockopt(client_.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize_, sizeof(bufferSize_));
    }

    int ClientFd() const { return client_.get(); }

    uint32_t WaitForClient(const PipeStopSignal* stop) override {
        client_.reset();
        for (;;) {
            if (const uint32_t error = WaitReady(listener_->Fd(), POLLIN, kNoDeadline, stop); error != 0) return error;
            UniqueFd client(accept4(listener_->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;  // another instance took it
                return kErrorBrokenPipe;
            }
            setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize_, sizeof(bufferSize_));
            client_ = std::move(client);
            return 0;
        }
    }

    PipeIoResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs, const PipeStopSignal* stop) override {
        return SocketRead(client_.get(), buffer, timeoutMs, stop);
    }
    PipeIoResult Write(std::span<const uint8_t> bytes, uint32_t timeoutMs, const PipeStopSignal* stop) override {
        return SocketWrite(client_.get(), bytes, timeoutMs, stop);
    }
    std::optional<uint32_t> PeerProcessId() override { return SocketPeerProcessId(client_.get()); }

    // What was written stays queued for the client after the close, unless the close finds unread
    // messages from the client: then the client's next read fails with a reset instead of giving
    // the answer. So the client gets drainMs to close its end first, and what it still sends
    // meanwhile (a payload that was refused unread) is read and dropped.
    void Disconnect(uint32_t drainMs, const PipeStopSignal* stop) override {
        if (client_ && drainMs > 0) {
            const auto deadline = DeadlineAfter(drainMs);
            uint8_t scratch[512];
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) break;
                const PipeIoResult result = SocketRead(client_.get(), scratch, static_cast<uint32_t>(left), stop);
                if (!result.Ok() && result.error != kErrorMoreData) break;
            }
        }
        client_.reset();
    }

    std::optional<uint32_t> PeerSessionId() override {
        const auto credentials = PeerCredentials(client_.get());
        if (!credentials) return std::nullopt;
        return static_cast<uint32_t>(credentials->uid);
    }

    bool PeerIsAdministrator() override {
        const auto credentials = PeerCredentials(client_.get());
        if (!credentials) return false;
        return IsAdministratorCredential(credentials->uid, credentials->gid,
                                         [this] { return PeerGroups(client_.get()); });
    }

private:
    std::shared_ptr<Listener> listener_;
    int bufferSize_;
    UniqueFd client_;
};

}  // namespace

PipeStopSignal::PipeStopSignal()
    : native_(reinterpret_cast<void*>(static_cast<intptr_t>(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)))) {}

PipeStopSignal::~PipeStopSignal() { close(static_cast<int>(reinterpret_cast<intptr_t>(native_))); }

void PipeStopSignal::Set() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(static_cast<int>(reinterpret_cast<intptr_t>(native_)), &one, 8);
}

void PipeStopSignal::Reset() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(static_cast<int>(reinterpret_cast<intptr_t>(native_)), &count, 8);
}

bool PipeStopSignal::IsSet() const { return Wait(0); }

bool PipeStopSignal::Wait(uint32_t timeoutMs) const {
    return WaitReady(StopFd(this), POLLIN, DeadlineAfter(timeoutMs), nullptr) == 0;
}

namespace {

// The listening socket of the pipe's name in this process, opened by its first instance.
std::shared_ptr<Listener> ListenerFor(const PipeServerSettings& settings, uint32_t& error) {
    const std::lock_guard lock(listenersMutex);
    std::erase_if(listeners, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<Listener> listener = listeners[settings.name].lock();
    if (listener && settings.firstInstance) {
        error = kErrorAccessDenied;
        return nullptr;
    }
    if (!listener) {
        listener = OpenListener(settings.name, error);
        if (!listener) return nullptr;
        listeners[settings.name] = listener;
    }
    error = 0;
    return listener;
}

class Reception final : public PipeReception {
public:
    Reception(std::shared_ptr<Listener> listener, uint32_t bufferSize)
        : listener_(std::move(listener)), bufferSize_(bufferSize) {}

    std::vector<Event> Wait(uint32_t timeoutMs, const PipeStopSignal* stop) override {
        constexpr size_t kFirstConnection = 3;
        std::vector<pollfd> fds{{listener_->Fd(), POLLIN, 0}, {StopFd(stop), POLLIN, 0}, {StopFd(&wake_), POLLIN, 0}};
        std::vector<uint64_t> polled;
        for (const auto& [id, connection] : connections_) {
            if (connection.maxBytes == 0) continue;
            fds.push_back({connection.instance->ClientFd(), POLLIN, 0});
            polled.push_back(id);
        }
        std::vector<Event> events;
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF)));
        if (ready <= 0 || (stop != nullptr && (fds[1].revents & POLLIN) != 0)) return events;
        // Reset before the caller looks at what the waker left for it, so that no wake is lost.
        if ((fds[2].revents & POLLIN) != 0) wake_.Reset();
        for (size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + kFirstConnection].revents != 0) ReadReady(polled[i], events);
        }
        if ((fds[0].revents & POLLIN) != 0) Accept(events);
        return events;
    }

    void Read(uint64_t connection, size_t maxBytes) override { connections_.at(connection).maxBytes = maxBytes; }

    PipeServerInstance& Connection(uint64_t connection) override { return *connections_.at(connection).instance; }

    std::unique_ptr<PipeServerInstance> Release(uint64_t connection) override {
        const auto found = connections_.find(connection);
        if (found == connections_.end()) return nullptr;
        std::unique_ptr<PipeServerInstance> instance = std::move(found->second.instance);
        connections_.erase(found);
        return instance;
    }

    void Close(uint64_t connection) override { connections_.erase(connection); }

    void TakeBack(uint64_t connection, std::unique_ptr<PipeServerInstance> instance) override {
        // Only what Release gave out comes back, so it is one of ours.
        connections_[connection] = {std::unique_ptr<ServerInstance>(static_cast<ServerInstance*>(instance.release())),
                                    0};
    }

    void Wake() override { wake_.Set(); }
    bool CanWake() const { return StopFd(&wake_) >= 0; }

    // Our close would not free what the client has not read: that stays queued for it, and charged
    // to the socket, until the client reads it or closes its end.
    bool Disconnect(uint64_t) override { return false; }

private:
    struct Open {
        std::unique_ptr<ServerInstance> instance;
        size_t maxBytes = 0;  // a read is asked for while not 0
    };

    // Takes every client waiting in the backlog, a bounded number per round.
    void Accept(std::vector<Event>& events) {
        for (int taken = 0; taken < 64; ++taken) {
            UniqueFd client(accept4(listener_->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) return;
            const uint64_t id = nextId_++;
            connections_[id] = {std::make_unique<ServerInstance>(listener_, bufferSize_, std::move(client)), 0};
            events.push_back({EventKind::Connected, id, {}, 0});
        }
    }

    void ReadReady(uint64_t id, std::vector<Event>& events) {
        Open& connection = connections_.at(id);
        std::vector<uint8_t> bytes(connection.maxBytes);
        const ssize_t got = recv(connection.instance->ClientFd(), bytes.data(), bytes.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        connection.maxBytes = 0;
        if (got <= 0) {
            events.push_back({EventKind::Failed, id, {}, kErrorBrokenPipe});
        } else if (static_cast<size_t>(got) > bytes.size()) {
            events.push_back({EventKind::Failed, id, {}, kErrorMoreData});
        } else {
            bytes.resize(static_cast<size_t>(got));
            events.push_back({EventKind::Message, id, std::move(bytes), 0});
        }
    }

    std::shared_ptr<Listener> listener_;
    uint32_t bufferSize_;
    PipeStopSignal wake_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Open> connections_;
};

}  // namespace

std::unique_ptr<PipeServerInstance> CreatePipeInstance(const PipeServerSettings& settings, uint32_t& error) {
    std::shared_ptr<Listener> listener = ListenerFor(settings, error);
    if (!listener) return nullptr;
    return std::make_unique<ServerInstance>(std::move(listener), settings.bufferSize);
}

std::unique_ptr<PipeReception> CreatePipeReception(const PipeServerSettings& settings, size_t, uint32_t& error) {
    std::shared_ptr<Listener> listener = ListenerFor(settings, error);
    if (!listener) return nullptr;
    auto reception = std::make_unique<Reception>(std::move(listener), settings.bufferSize);
    if (!reception->CanWake()) {
        error = kErrorNoSystemResources;
        return nullptr;
    }
    return reception;
}

std::unique_ptr<PipeConnection> ConnectToPipe(std::string_view name, PipeDirection, uint32_t waitMs, uint32_t& error) {
    bool fits = false;
    const sockaddr_un address = AddressOf(name, fits);
    error = kErrorFileNotFound;
    if (!fits) return nullptr;
    const auto deadline = DeadlineAfter(waitMs);
    for (;;) {
        UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return nullptr;
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            error = 0;
            return std::make_unique<ClientConnection>(std::move(fd));
        }
        if (errno != EAGAIN) return nullptr;  // no such name, or nobody listening
        // Every queued slot is taken: as WaitNamedPipeW, wait for a free one.
        if (Clock::now() >= deadline) {
            error = kErrorSemTimeout;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qvsky::platform
