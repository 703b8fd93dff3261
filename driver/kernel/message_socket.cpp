// The request-and-reply service's server thread and its client.
#include "driver/kernel/message_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "driver/kernel/seqpacket_socket.h"

namespace qvsky::kernel {

// The thread runs Serve on a raw pointer to the server; the server's destructor calls Stop, which
// joins that thread before the object goes, so the pointer stays valid.
std::unique_ptr<MessageServer> MessageServer::Start(const std::string& socketPath, size_t maxRequestBytes,
                                                    ConnectionHandlers newConnection, std::string* error) {
    auto listener = SeqPacketListener::Listen(socketPath, 4, error);
    if (!listener) return nullptr;
    std::unique_ptr<MessageServer> server(
        new MessageServer(std::move(listener), maxRequestBytes, std::move(newConnection)));
    server->thread_ = std::thread([raw = server.get()] { raw->Serve(); });
    return server;
}

MessageServer::MessageServer(std::unique_ptr<SeqPacketListener> listener, size_t maxRequestBytes,
                             ConnectionHandlers newConnection)
    : listener_(std::move(listener)), maxRequestBytes_(maxRequestBytes), newConnection_(std::move(newConnection)) {}

MessageServer::~MessageServer() { Stop(); }

void MessageServer::Stop() {
    // The exchange makes Stop run once, so the destructor after an explicit Stop does nothing.
    if (stopped_.exchange(true)) return;
    // The listener's stop ends the accept and every connection's wait for its next request.
    listener_->Stop();
    if (thread_.joinable()) thread_.join();
    // The serve thread has been joined, so nothing adds to served_ any more; the list is taken
    // under the lock and joined outside it.
    std::vector<Served> served;
    {
        std::lock_guard lock(mutex_);
        served.swap(served_);
    }
    for (Served& entry : served) entry.thread.join();
}

void MessageServer::Serve() {
    for (;;) {
        const int socket = listener_->Accept();
        // A failed accept, as after Stop, ends serving.
        if (socket < 0) return;
        // Finished threads are joined first, so only live connections count against
        // kMaxConnections; beyond the limit a new connection is closed at once.
        ReapFinished();
        std::lock_guard lock(mutex_);
        if (served_.size() >= kMaxConnections) {
            close(socket);
            continue;
        }
        // Shared between the connection thread and the reaper; it is set last, after the socket is
        // closed, so a reaped thread has nothing left to do but exit.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, socket, finished] {
            ServeConnection(socket);
            close(socket);
            finished->store(true);
        });
        served_.push_back({std::move(thread), std::move(finished)});
    }
}

void MessageServer::ReapFinished() {
    std::vector<Served> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = served_.begin(); it != served_.end();) {
            if (it->finished->load()) {
                ended.push_back(std::move(*it));
                it = served_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Served& entry : ended) entry.thread.join();
}

void MessageServer::ServeConnection(int socket) {
    // Each connection gets its own handler from the factory, so connections share no
    // per-connection state.
    const Handler handler = newConnection_();
    // One byte more than a request may hold, so that a longer one shows.
    std::vector<uint8_t> request(maxRequestBytes_ + 1);
    while (listener_->WaitReadable(socket)) {
        const ssize_t got = recv(socket, request.data(), request.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        // With maxRequestBytes 100 the buffer holds 101: a 150-byte packet is cut to 101 by recv,
        // which exceeds the limit and ends the connection. Zero bytes means the peer closed.
        if (got <= 0 || static_cast<size_t>(got) > maxRequestBytes_) return;
        const auto reply = handler(request.data(), static_cast<size_t>(got));
        // A handler that returns no reply ends the connection.
        if (!reply) return;
        // A short or failed send also ends the connection, as does a peer that has gone
        // (MSG_NOSIGNAL makes that an error, not SIGPIPE).
        if (send(socket, reply->data(), reply->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply->size())) return;
    }
}

std::unique_ptr<MessageClient> MessageClient::Connect(const std::string& socketPath) {
    const int socket = ConnectSeqPacket(socketPath);
    if (socket < 0) return nullptr;
    return std::unique_ptr<MessageClient>(new MessageClient(socket));
}

MessageClient::~MessageClient() { close(socket_); }

// Sends one request and reads one reply packet, with the same one-byte-larger buffer; any failure,
// a closed peer or a reply longer than maxReplyBytes gives nullopt.
std::optional<std::string> MessageClient::Exchange(const std::string& request, size_t maxReplyBytes) {
    // MSG_NOSIGNAL: a server that has gone makes the send fail instead of killing us with SIGPIPE.
    if (send(socket_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string reply(maxReplyBytes + 1, '\0');
    ssize_t got;
    // A recv interrupted by a signal is retried rather than treated as failure.
    do {
        got = recv(socket_, reply.data(), reply.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0 || static_cast<size_t>(got) > maxReplyBytes) return std::nullopt;
    reply.resize(static_cast<size_t>(got));
    return reply;
}

}  // namespace qvsky::kernel
