// The request-and-reply service's server thread and its client.
#include "driver/kernel/message_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "driver/kernel/seqpacket_socket.h"

namespace qvsky::kernel {

std::unique_ptr<MessageServer> MessageServer::Start(const std::string& socketPath, size_t maxRequestBytes,
                                                    Handler handler, std::string* error) {
    auto listener = SeqPacketListener::Listen(socketPath, 4, error);
    if (!listener) return nullptr;
    std::unique_ptr<MessageServer> server(new MessageServer(std::move(listener), maxRequestBytes, std::move(handler)));
    server->thread_ = std::thread([raw = server.get()] { raw->Serve(); });
    return server;
}

MessageServer::MessageServer(std::unique_ptr<SeqPacketListener> listener, size_t maxRequestBytes, Handler handler)
    : listener_(std::move(listener)), maxRequestBytes_(maxRequestBytes), handler_(std::move(handler)) {}

MessageServer::~MessageServer() { Stop(); }

void MessageServer::Stop() {
    if (stopped_.exchange(true)) return;
    listener_->Stop();
    if (thread_.joinable()) thread_.join();
}

void MessageServer::Serve() {
    for (;;) {
        const int socket = listener_->Accept();
        if (socket < 0) return;
        ServeConnection(socket);
        close(socket);
    }
}

void MessageServer::ServeConnection(int socket) {
    // One byte more than a request may hold, so that a longer one shows.
    std::vector<uint8_t> request(maxRequestBytes_ + 1);
    while (listener_->WaitReadable(socket)) {
        const ssize_t got = recv(socket, request.data(), request.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > maxRequestBytes_) return;
        const auto reply = handler_(request.data(), static_cast<size_t>(got));
        if (!reply) return;
        if (send(socket, reply->data(), reply->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply->size())) return;
    }
}

std::unique_ptr<MessageClient> MessageClient::Connect(const std::string& socketPath) {
    const int socket = ConnectSeqPacket(socketPath);
    if (socket < 0) return nullptr;
    return std::unique_ptr<MessageClient>(new MessageClient(socket));
}

MessageClient::~MessageClient() { close(socket_); }

std::optional<std::string> MessageClient::Exchange(const std::string& request, size_t maxReplyBytes) {
    // MSG_NOSIGNAL: a server that has gone makes the send fail instead of killing us with SIGPIPE.
    if (send(socket_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string reply(maxReplyBytes + 1, '\0');
    ssize_t got;
    do {
        got = recv(socket_, reply.data(), reply.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0 || static_cast<size_t>(got) > maxReplyBytes) return std::nullopt;
    reply.resize(static_cast<size_t>(got));
    return reply;
}

}  // namespace qvsky::kernel
