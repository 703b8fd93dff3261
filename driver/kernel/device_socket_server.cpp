// The device socket's server side. One thread accepts; each connection has one thread that reads
// requests, dispatches them to the driver one after another and writes the replies that completions
// (from any thread, possibly much later) leave in its outgoing queue.
#include "driver/kernel/device_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "driver/include/device_socket_protocol.h"
#include "driver/kernel/host_control.h"
#include "driver/kernel/seqpacket_socket.h"

namespace qvsky::kernel {

namespace {

// Requests in flight plus replies not yet written, per connection: past this the connection's
// requests are not read until its client takes its replies.
constexpr size_t kMaxOutstanding = 256;
// How long the replies left at the end of a connection may take to be written.
constexpr int kFinalFlushMilliseconds = 2000;

// Adds one to the eventfd counter so that a poll on it in the connection's loop becomes readable.
// The write's result is ignored: a wake is only needed once, however many times it is signalled.
void Signal(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(eventFd, &one, sizeof(one));
}

// Reads the eventfd counter, which resets it to zero, so the next poll blocks until a new signal.
// The descriptor is non-blocking, so this never stalls when the counter is already zero.
void Drain(int eventFd) {
    uint64_t count;
    [[maybe_unused]] const ssize_t got = read(eventFd, &count, sizeof(count));
}

// Builds one reply datagram: the common header (kind and id), then the status and the information
// count, then any output bytes. Information is cut to 32 bits on the wire.
std::vector<uint8_t> EncodeReply(uint64_t id, const IoResult& result) {
    std::vector<uint8_t> message(device_socket::kReplyHeaderBytes + result.output.size());
    device_socket::PutHeader(message.data(), device_socket::kReply, id);
    // Offset 12 is just past the header's 4-byte kind and 8-byte id.
    device_socket::PutU32(message.data() + 12, static_cast<uint32_t>(result.status));
    device_socket::PutU32(message.data() + 16, static_cast<uint32_t>(result.information));
    if (!result.output.empty()) {
        std::memcpy(message.data() + device_socket::kReplyHeaderBytes, result.output.data(), result.output.size());
    }
    return message;
}

}  // namespace

// One client connection. It is held by shared pointer so that completion callbacks, which capture
// it, keep it alive until the last reply is queued, even after Run has returned.
class DeviceConnection : public std::enable_shared_from_this<DeviceConnection> {
public:
    // Takes ownership of both descriptors; the destructor closes them.
    DeviceConnection(int socket, int wakeEvent) : socket_(socket), wake_(wakeEvent) {}
    ~DeviceConnection() {
        close(socket_);
        close(wake_);
    }

    void Run(const std::string& deviceName);
    // Callable from any thread: the flag is atomic and the signal wakes Run's poll so it rechecks
    // the flag.
    void RequestStop() {
        stop_ = true;
        Signal(wake_);
    }
    // Set as the very last step of Run, so a true value means the thread is about to exit and can
    // be joined.
    bool Finished() const { return finished_; }

private:
    // A request whose input arrives over several datagrams: the first piece comes with the
    // request, the rest in data messages with the same id.
    struct Assembly {
        uint64_t id;
        uint32_t code;
        uint32_t outputLength;
        uint32_t inputLength;
        std::vector<uint8_t> input;
    };

    bool HandleMessage(const uint8_t* data, size_t length);
    bool HandleRequest(uint64_t id, const uint8_t* data, size_t length);
    bool HandleData(uint64_t id, const uint8_t* data, size_t length);
    void HandleCancel(uint64_t id);
    void Dispatch(uint64_t id, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength);
    void Complete(uint64_t id, const IoResult& result);
    // Writes queued replies until the socket would block; false when the peer is gone.
    bool Flush();
    void FinalFlush();

    const int socket_;
    const int wake_;
    // Touched only by the connection's own thread, in Run and Dispatch.
    PFILE_OBJECT file_ = nullptr;
    // At most one request is assembled at a time; while it is, only data messages for its id are
    // accepted.
    std::optional<Assembly> assembling_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;  // guards inFlight_ and outgoing_
    // The value is a null placeholder from Dispatch until SendDeviceControl hands back the
    // request.
    std::map<uint64_t, IoRequestPtr> inFlight_;
    // Encoded reply datagrams, oldest first, written by Flush on the connection thread.
    std::deque<std::vector<uint8_t>> outgoing_;
};

// Opens the device once for the whole connection, then loops on poll until the client ends the
// stream, the peer breaks, a message is malformed or a stop is requested.
void DeviceConnection::Run(const std::string& deviceName) {
    // Without an open file there is nothing to serve; shutting down tells the client at once.
    if (!NT_SUCCESS(OpenFile(deviceName, GENERIC_READ | GENERIC_WRITE, &file_))) {
        shutdown(socket_, SHUT_RDWR);
        finished_ = true;
        return;
    }
    // One byte more than the largest message, so that an oversized datagram shows up as a length
    // past the limit rather than being silently truncated to it.
    std::vector<uint8_t> buffer(device_socket::kMaxMessageBytes + 1);
    bool peerReading = true;
    while (!stop_) {
        // The socket's events are chosen afresh on every pass; the wake eventfd is always watched.
        pollfd fds[2] = {{socket_, 0, 0}, {wake_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            // Back-pressure: with 256 requests in flight or replies unwritten, nothing more is
            // read from this client until the count falls.
            if (inFlight_.size() + outgoing_.size() < kMaxOutstanding) fds[0].events |= POLLIN;
            // Asking for POLLOUT only when something is queued keeps poll from spinning on an
            // always-writable socket.
            if (!outgoing_.empty()) fds[0].events |= POLLOUT;
        }
        // No time-out: completions and RequestStop wake the loop through the eventfd.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) Drain(wake_);
        if (fds[0].revents & POLLERR) {
            peerReading = false;
            break;
        }
        // Replies go out before new requests are read, so a slow reader is drained first.
        if ((fds[0].revents & POLLOUT) && !Flush()) {
            peerReading = false;
            break;
        }
        // POLLHUP is handled here only when reading was wanted, so the recv sees the stream's end
        // (length 0) and any datagrams still queued before it.
        if ((fds[0].events & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP))) {
            const ssize_t length = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // MSG_DONTWAIT keeps a spurious wake from blocking the thread; it just polls again.
            if (length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // The end of the stream is the handle's close; a broken message ends the connection too.
            if (length <= 0 || static_cast<size_t>(length) > device_socket::kMaxMessageBytes) break;
            if (!HandleMessage(buffer.data(), static_cast<size_t>(length))) break;
        } else if (fds[0].revents & POLLHUP) {
            peerReading = false;
            break;
        }
    }
    // Cleanup and close cancel the file's pending reads; their replies join the outgoing queue.
    CloseFile(file_);
    file_ = nullptr;
    // The final flush only runs when the client may still be listening, giving it the cancelled
    // replies that closing the file produced.
    if (peerReading) FinalFlush();
    // The client learns at once that every reply it will get has been sent.
    shutdown(socket_, SHUT_RDWR);
    finished_ = true;
}

// Every message begins with a 4-byte kind and an 8-byte id at offset 4. Returning false ends the
// connection.
bool DeviceConnection::HandleMessage(const uint8_t* data, size_t length) {
    if (length < device_socket::kMessageHeaderBytes) return false;
    const uint64_t id = device_socket::GetU64(data + 4);
    switch (device_socket::GetU32(data)) {
        case device_socket::kRequest:
            // A new request while another is still being assembled breaks the protocol.
            return !assembling_ && HandleRequest(id, data, length);
        case device_socket::kData:
            return HandleData(id, data, length);
        case device_socket::kCancel:
            // A cancel must be exactly the cancel size and may not interleave with an assembly.
            if (assembling_ || length != device_socket::kCancelBytes) return false;
            HandleCancel(id);
            return true;
        default:
            return false;
    }
}

// Reads the request fields (code at 12, input length at 16, output length at 20) and either
// dispatches at once or starts an assembly for the rest of the input.
bool DeviceConnection::HandleRequest(uint64_t id, const uint8_t* data, size_t length) {
    if (length < device_socket::kRequestHeaderBytes) return false;
    const uint32_t code = device_socket::GetU32(data + 12);
    const uint32_t inputLength = device_socket::GetU32(data + 16);
    const uint32_t outputLength = device_socket::GetU32(data + 20);
    // Whatever follows the request header is the first piece of input. Example: an input length of
    // 100 with a first piece of 20 leaves 80 for data messages.
    const size_t chunk = length - device_socket::kRequestHeaderBytes;
    if (inputLength > device_socket::kMaxInputBytes || outputLength > device_socket::kMaxOutputBytes ||
        chunk > inputLength) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // A reused id of a request still in flight would collide in inFlight_, so it ends the
        // connection.
        if (inFlight_.count(id) != 0) return false;
    }
    Assembly assembly{id, code, outputLength, inputLength, {}};
    // Reserving the full declared length up front avoids reallocating as data pieces arrive.
    assembly.input.reserve(inputLength);
    assembly.input.assign(data + device_socket::kRequestHeaderBytes, data + length);
    // This includes a zero-length input with no piece, which is dispatched immediately.
    if (chunk == inputLength) {
        Dispatch(id, code, assembly.input, outputLength);
    } else {
        assembling_ = std::move(assembly);
    }
    return true;
}

// Appends one data piece to the current assembly and dispatches once the declared input length is
// reached.
bool DeviceConnection::HandleData(uint64_t id, const uint8_t* data, size_t length) {
    if (!assembling_ || assembling_->id != id) return false;
    const size_t chunk = length - device_socket::kDataHeaderBytes;
    // An empty piece, or one longer than what is still missing, is rejected: with 100 declared and
    // 20 held, a piece of 81 fails while 80 completes the input.
    if (chunk == 0 || chunk > assembling_->inputLength - assembling_->input.size()) return false;
    assembling_->input.insert(assembling_->input.end(), data + device_socket::kDataHeaderBytes, data + length);
    if (assembling_->input.size() == assembling_->inputLength) {
        // Moved out and reset before Dispatch so a new request can be accepted as soon as this one
        // is sent.
        const Assembly done = std::move(*assembling_);
        assembling_.reset();
        Dispatch(done.id, done.code, done.input, done.outputLength);
    }
    return true;
}

// An id not in flight (already completed, or never sent) is ignored.
void DeviceConnection::HandleCancel(uint64_t id) {
    IoRequestPtr request;
    {
        std::lock_guard lock(mutex_);
        const auto found = inFlight_.find(id);
        if (found != inFlight_.end()) request = found->second;
    }
    // Outside the lock: a cancel routine completes the request on this thread, and completion takes it.
    if (request) CancelRequest(request);
}

// Sends one device-control request on this connection's file; its reply is queued by Complete
// whenever the driver finishes it, which may happen before SendDeviceControl returns.
void DeviceConnection::Dispatch(uint64_t id, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength) {
    {
        std::lock_guard lock(mutex_);
        // Listed before sending so that an immediate completion finds and erases the entry;
        // otherwise the later assignment would leave a stale request behind.
        inFlight_.emplace(id, nullptr);
    }
    IoRequestPtr request;
    // The callback captures a shared pointer to the connection, keeping it alive for completions
    // that come after Run ends.
    SendDeviceControl(
        file_, code, std::span<const UCHAR>(input.data(), input.size()), outputLength,
        [self = shared_from_this(), id](const IoResult& result) { self->Complete(id, result); }, &request);
    std::lock_guard lock(mutex_);
    // Still listed only while the driver holds the request (it may have completed already).
    const auto found = inFlight_.find(id);
    if (found != inFlight_.end()) found->second = std::move(request);
}

// Runs on whatever thread completes the request. It encodes outside the lock, then removes the
// in-flight entry and queues the reply in one step, so the outstanding count stays constant.
void DeviceConnection::Complete(uint64_t id, const IoResult& result) {
    std::vector<uint8_t> reply = EncodeReply(id, result);
    {
        std::lock_guard lock(mutex_);
        inFlight_.erase(id);
        outgoing_.push_back(std::move(reply));
    }
    // Wakes Run so its next poll asks for POLLOUT.
    Signal(wake_);
}

bool DeviceConnection::Flush() {
    // The lock is held across the sends, which are non-blocking, so completions wait at most for
    // one pass.
    std::unique_lock lock(mutex_);
    while (!outgoing_.empty()) {
        const std::vector<uint8_t>& message = outgoing_.front();
        const ssize_t sent = send(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // The socket is full; the front message stays queued for the next POLLOUT.
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // Datagrams are sent whole, so a short or failed send means the connection is broken.
        if (sent != static_cast<ssize_t>(message.size())) return false;
        outgoing_.pop_front();
    }
    return true;
}

// Keeps flushing, waiting for writability between passes, until the queue is empty, the peer
// fails, or 2000 ms have passed.
void DeviceConnection::FinalFlush() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalFlushMilliseconds);
    for (;;) {
        if (!Flush()) return;
        {
            std::lock_guard lock(mutex_);
            if (outgoing_.empty()) return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The remaining time is recomputed each pass so the whole flush, not each wait, is
        // bounded.
        if (left <= 0) return;
        pollfd fd{socket_, POLLOUT, 0};
        // An interrupted poll just retries; its revents are zero then.
        if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
        if (fd.revents & (POLLERR | POLLHUP)) return;
    }
}

// Builds the server and only then starts its accepting thread, which reaches the server through a
// raw pointer; Stop joins that thread before the server can be destroyed.
std::unique_ptr<DeviceServer> DeviceServer::Start(const std::string& socketPath, const std::string& deviceName,
                                                  std::string* error) {
    // A backlog of 16 pending connections.
    auto listener = SeqPacketListener::Listen(socketPath, 16, error);
    if (!listener) return nullptr;
    std::unique_ptr<DeviceServer> server(new DeviceServer(deviceName, std::move(listener)));
    server->acceptor_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
    return server;
}

DeviceServer::DeviceServer(std::string deviceName, std::unique_ptr<SeqPacketListener> listener)
    : deviceName_(std::move(deviceName)), listener_(std::move(listener)) {}

DeviceServer::~DeviceServer() { Stop(); }

void DeviceServer::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Makes Stop idempotent: the destructor calls it again after an explicit Stop.
        if (stopped_) return;
        stopped_ = true;
    }
    listener_->Stop();
    // Joined before taking served_, so no connection can be added after the swap below.
    acceptor_.join();
    std::vector<Served> served;
    {
        std::lock_guard lock(mutex_);
        served.swap(served_);
    }
    // All connections are asked to stop first and joined afterwards, so they wind down in parallel
    // rather than one after another.
    for (auto& entry : served) entry.connection->RequestStop();
    for (auto& entry : served) entry.thread.join();
}

// Runs on the acceptor thread until Accept returns a negative value.
void DeviceServer::AcceptLoop() {
    for (;;) {
        const int socket = listener_->Accept();
        if (socket < 0) return;

        // The device grants access to LocalSystem alone; here that is root.
        ucred peer{};
        socklen_t peerLength = sizeof(peer);
        // The peer's credentials come from the kernel at connect time; any uid other than 0 is
        // closed without a word.
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != 0) {
            close(socket);
            continue;
        }
        // Finished connections are dropped first so that they don't count against kMaxConnections.
        ReapFinished();
        // Created before taking the lock; a failure here refuses the connection just like a full
        // table.
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::lock_guard lock(mutex_);
        if (wake < 0 || served_.size() >= kMaxConnections) {
            if (wake >= 0) close(wake);
            close(socket);
            continue;
        }
        auto connection = std::make_shared<DeviceConnection>(socket, wake);
        // The thread holds its own shared pointer to the connection, so the entry in served_ is
        // not what keeps it alive.
        std::thread thread([connection, this] { connection->Run(deviceName_); });
        served_.push_back({std::move(connection), std::move(thread)});
    }
}

// Moves finished connections out under the lock, then joins their threads without it, since
// joining could otherwise hold up Stop and completions.
void DeviceServer::ReapFinished() {
    std::vector<Served> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = served_.begin(); it != served_.end();) {
            if (it->connection->Finished()) {
                finished.push_back(std::move(*it));
                it = served_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : finished) entry.thread.join();
}

}  // namespace qvsky::kernel
