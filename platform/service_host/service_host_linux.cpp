// The service program's side of the stand-in service manager: one SOCK_SEQPACKET connection, named
// by QVSKY_SERVICE_CONTROL, carries the start, the controls and the status reports
// (service_host_protocol.h).
#include "platform/service_host/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/handles/fd_linux.h"
#include "platform/handles/seqpacket_socket_linux.h"
#include "platform/service_host/service_host_protocol.h"
#include "platform/text/text.h"

namespace qvsky::platform {
namespace {

namespace protocol = service_protocol;

void AppendU32(std::string& message, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::optional<uint32_t> ReadU32(std::string_view message, size_t offset) {
    if (message.size() < offset + 4) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(message[offset + i])) << (8 * i);
    return value;
}

std::string Message(uint32_t kind) {
    std::string message;
    AppendU32(message, kind);
    return message;
}

// MSG_NOSIGNAL: a manager that has gone makes the send fail instead of killing us with SIGPIPE.
bool SendMessage(int socket, const std::string& message) {
    return send(socket, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

// Nothing when the manager has closed the connection or it failed.
std::optional<std::string> ReceiveMessage(int socket) {
    std::string buffer(protocol::kMaxMessageBytes, '\0');
    for (;;) {
        const ssize_t length = recv(socket, buffer.data(), buffer.size(), 0);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(length));
        return buffer;
    }
}

// The start arguments: UTF-8 texts, each ended by a NUL.
std::vector<std::u16string> StartArguments(std::string_view message) {
    std::vector<std::u16string> arguments;
    for (size_t begin = 4; begin < message.size();) {
        size_t end = message.find('\0', begin);
        if (end == std::string_view::npos) end = message.size();
        arguments.push_back(Utf8ToUtf16(message.substr(begin, end - begin)));
        begin = end + 1;
    }
    return arguments;
}

class LinuxServiceHost final : public IServiceHost {
public:
    bool RunDispatcher(const std::u16string& name, ServiceMainFunction main, uint32_t& error) override {
        Session session{-1, name, {}};
        {
            const std::lock_guard lock(mutex_);
            if (session_ != nullptr) {
                error = kErrorServiceAlreadyRunning;
                return false;
            }
            session_ = &session;
        }
        error = Dispatch(session, main);
        const std::lock_guard lock(mutex_);
        session_ = nullptr;
        return error == 0;
    }

    ServiceStatusHandle RegisterHandler(const std::u16string& name, ServiceControlHandler handler) override {
        const std::lock_guard lock(mutex_);
        if (session_ == nullptr || session_->socket < 0 || name != session_->name) return nullptr;
        session_->handler = std::move(handler);
        return session_;
    }

    bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        std::string message = Message(protocol::kStatus);
        for (const uint32_t field :
             {status.serviceType, status.currentState, status.controlsAccepted, status.win32ExitCode,
              status.serviceSpecificExitCode, status.checkPoint, status.waitHint}) {
            AppendU32(message, field);
        }
        const std::lock_guard lock(mutex_);
        return handle != nullptr && handle == session_ && session_->socket >= 0 &&
               SendMessage(session_->socket, message);
    }

private:
    struct Session {
        int socket;
        std::u16string name;
        ServiceControlHandler handler;
    };

    uint32_t Dispatch(Session& session, const ServiceMainFunction& main) {
        const char* path = std::getenv(protocol::kControlSocketVariable);
        if (path == nullptr || *path == '\0') return kErrorFailedServiceControllerConnect;
        const UniqueFd socket = ConnectSeqPacket(path);
        if (!socket || !SendMessage(socket.get(), Message(protocol::kHello) + Utf16ToUtf8(session.name))) {
            return kErrorFailedServiceControllerConnect;
        }
        const std::optional<std::string> answer = ReceiveMessage(socket.get());
        const std::optional<uint32_t> kind = answer ? ReadU32(*answer, 0) : std::nullopt;
        if (kind == protocol::kRefuse) return ReadU32(*answer, 4).value_or(kErrorFailedServiceControllerConnect);
        if (kind != protocol::kStart) return kErrorFailedServiceControllerConnect;

        // The main's end closes the write end; the read end then wakes the control loop, which
        // may be waiting for a control that never comes.
        int wakeFds[2] = {-1, -1};
        if (pipe2(wakeFds, O_CLOEXEC) != 0) return kErrorFailedServiceControllerConnect;
        const UniqueFd mainEnded(wakeFds[0]);
        UniqueFd mainRunning(wakeFds[1]);
        {
            const std::lock_guard lock(mutex_);
            session.socket = socket.get();
        }
        std::thread mainThread([&main, &mainRunning, arguments = StartArguments(*answer)] {
            main(arguments);
            mainRunning.reset();
        });
        ServeControls(socket.get(), mainEnded.get());
        mainThread.join();
        const std::lock_guard lock(mutex_);
        session.socket = -1;  // closed on return; no status may be sent on a reused descriptor
        return 0;
    }

    void ServeControls(int socket, int mainEnded) {
        pollfd watched[2] = {{socket, POLLIN, 0}, {mainEnded, POLLIN, 0}};
        for (;;) {
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            const std::optional<std::string> message = ReceiveMessage(socket);
            if (!message) {
                // The manager has gone: wait for the main alone (poll skips a negative fd), so
                // the closed socket cannot make this loop spin.
                watched[0].fd = -1;
                continue;
            }
            AnswerControl(*message);
        }
    }

    // Other kinds and short messages are not controls and get no answer.
    void AnswerControl(const std::string& message) {
        const std::optional<uint32_t> kind = ReadU32(message, 0);
        const std::optional<uint32_t> control = ReadU32(message, 4);
        const std::optional<uint32_t> eventType = ReadU32(message, 8);
        const std::optional<uint32_t> sessionId = ReadU32(message, 12);
        if (kind != protocol::kControl || !sessionId) return;
        ServiceControlHandler handler;
        {
            const std::lock_guard lock(mutex_);
            handler = session_->handler;
        }
        // Called without the lock: a handler may report a status.
        const uint32_t result =
            handler ? handler(ServiceControlEvent{*control, *eventType, *sessionId}) : kErrorServiceCannotAcceptCtrl;
        std::string reply = Message(protocol::kControlReply);
        AppendU32(reply, result);
        const std::lock_guard lock(mutex_);
        SendMessage(session_->socket, reply);
    }

    std::mutex mutex_;
    Session* session_ = nullptr;  // the running dispatcher's; its address is the status handle
};

}  // namespace

IServiceHost& SystemServiceHost() {
    static LinuxServiceHost host;
    return host;
}

}  // namespace qvsky::platform
