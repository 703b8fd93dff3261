// A local request-and-reply service on a SOCK_SEQPACKET socket: each request is one message, answered
// by one message. Connections are served at the same time, each on a thread of its own, so an idle
// client holds up nobody else. Only the socket file's owner may connect (mode 0600). The bytes mean
// whatever the caller's protocol says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvsky::kernel {

class SeqPacketListener;

class MessageServer {
public:
    // The reply to one request; nothing ends the connection.
    using Handler = std::function<std::optional<std::string>(const uint8_t* data, size_t length)>;
    // Makes the handler of one connection as it is accepted; the handler (with whatever state of the
    // connection it holds) is destroyed when the connection ends.
    using ConnectionHandlers = std::function<Handler()>;

    // Connections served at once; one more is closed as it is accepted.
    static constexpr size_t kMaxConnections = 16;

    // Listens on `socketPath` (a stale socket file there is replaced; a live server there is refused)
    // and answers requests of up to `maxRequestBytes` with the connection's handler (a longer one ends
    // the connection). Nothing, with `error` set, when the socket cannot be made.
    static std::unique_ptr<MessageServer> Start(const std::string& socketPath, size_t maxRequestBytes,
                                                ConnectionHandlers newConnection, std::string* error);
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // Ends every connection being served and the socket file.
    void Stop();

private:
    struct Served {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    MessageServer(std::unique_ptr<SeqPacketListener> listener, size_t maxRequestBytes,
                  ConnectionHandlers newConnection);
    void Serve();
    // Answers the requests of one connection until it ends or the server stops.
    void ServeConnection(int socket);
    // Joins the threads of connections that have ended.
    void ReapFinished();

    const std::unique_ptr<SeqPacketListener> listener_;
    const size_t maxRequestBytes_;
    const ConnectionHandlers newConnection_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<Served> served_;  // under mutex_
};

class MessageClient {
public:
    // Nothing when no server is listening at `socketPath` (or it refuses us).
    static std::unique_ptr<MessageClient> Connect(const std::string& socketPath);
    ~MessageClient();
    MessageClient(const MessageClient&) = delete;
    MessageClient& operator=(const MessageClient&) = delete;

    // Sends `request` and waits for its reply; nothing when the exchange fails or the reply is empty
    // or longer than `maxReplyBytes`.
    std::optional<std::string> Exchange(const std::string& request, size_t maxReplyBytes);

private:
    explicit MessageClient(int socket) : socket_(socket) {}

    const int socket_;
};

}  // namespace qvsky::kernel
