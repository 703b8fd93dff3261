// The client side of the device socket: a receiver thread matches replies to requests by id, so any
// number of requests may be in flight on one connection.
#include "platform/driver_device/device_socket_client_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/include/device_socket_protocol.h"
#include "platform/handles/seqpacket_socket_linux.h"

namespace qvsky::kernel {

namespace {

// MSG_NOSIGNAL: a host that has gone makes the send fail instead of killing the client with SIGPIPE.
bool SendMessage(int socket, const uint8_t* data, size_t length) {
    // Only EINTR is retried; anything short of sending the whole message counts as failure.
    for (;;) {
        const ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == static_cast<ssize_t>(length);
    }
}

}  // namespace

bool PendingDeviceRequest::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // True when the request finished within the time-out; `finished_` is set only by Finish, under
    // the same mutex.
    return done_.wait_for(lock, timeout, [this] { return finished_; });
}

void PendingDeviceRequest::WaitForever() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
}

// The finished check only avoids a needless cancel; the lock is dropped before sending, so a reply
// may still arrive in between. Nothing is sent once the client is gone, and the request still ends
// only through its reply or the loss of the connection.
void PendingDeviceRequest::Cancel() {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
    }
    if (const auto client = client_.lock()) client->SendCancel(id_);
}

// Only the first Finish counts; a reply and the failure of the connection can race, and whichever
// comes later is ignored.
void PendingDeviceRequest::Finish(std::optional<DeviceReply> result) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    result_ = std::move(result);
    finished_ = true;
    done_.notify_all();
}

// release() hands the descriptor to the client, which closes it in its destructor. The receiver
// captures a raw pointer, so the destructor must join it before the client goes away.
std::shared_ptr<DeviceClient> DeviceClient::Connect(const std::string& socketPath) {
    const int fd = platform::ConnectSeqPacket(socketPath).release();
    if (fd < 0) return nullptr;
    std::shared_ptr<DeviceClient> client(new DeviceClient(fd));
    client->receiver_ = std::thread([raw = client.get()] { raw->ReceiveLoop(); });
    return client;
}

// Close returns only after the receiver has finished, shutting both directions if the time-out
// passes, so the join does not hang and the socket is closed only once no thread reads it.
DeviceClient::~DeviceClient() {
    Close();
    if (receiver_.joinable()) receiver_.join();
    close(socket_);
}

std::shared_ptr<PendingDeviceRequest> DeviceClient::Start(uint32_t controlCode, const void* input, size_t inputLength,
                                                          uint32_t outputLength) {
    std::shared_ptr<PendingDeviceRequest> request;
    {
        std::lock_guard lock(mutex_);
        // Every request takes an id, even one refused below. A refused request finishes at once
        // with no result and never enters `inFlight_`, so no reply is awaited for it.
        request.reset(new PendingDeviceRequest(weak_from_this(), nextId_++));
        if (broken_ || closed_ || inputLength > device_socket::kMaxInputBytes ||
            outputLength > device_socket::kMaxOutputBytes) {
            request->Finish(std::nullopt);
            return request;
        }
        // The request is registered before anything is sent, so a quick reply finds it in the map.
        inFlight_.emplace(request->id_, request);
    }

    const auto* bytes = static_cast<const uint8_t*>(input);
    std::vector<uint8_t> message(device_socket::kMaxMessageBytes);
    uint8_t* out = message.data();
    device_socket::PutHeader(out, device_socket::kRequest, request->id_);
    device_socket::PutU32(out + 12, controlCode);
    device_socket::PutU32(out + 16, static_cast<uint32_t>(inputLength));
    device_socket::PutU32(out + 20, outputLength);
    // The first message carries the request header and as much input as fits: with a message limit
    // M, request header H and data header D, input of length L sends min(L, M−H) bytes now and the
    // rest in data messages of at most M−D bytes each.
    size_t offset = std::min(inputLength, device_socket::kMaxMessageBytes - device_socket::kRequestHeaderBytes);
    if (offset != 0) std::memcpy(out + device_socket::kRequestHeaderBytes, bytes, offset);

    bool sent;
    {
        // Holding `sendMutex_` across the header and every data message keeps another thread's
        // messages from falling between them.
        std::lock_guard lock(sendMutex_);
        sent = SendMessage(socket_, out, device_socket::kRequestHeaderBytes + offset);
        while (sent && offset < inputLength) {
            const size_t chunk =
                std::min(inputLength - offset, device_socket::kMaxMessageBytes - device_socket::kDataHeaderBytes);
            device_socket::PutHeader(out, device_socket::kData, request->id_);
            std::memcpy(out + device_socket::kDataHeaderBytes, bytes + offset, chunk);
            sent = SendMessage(socket_, out, device_socket::kDataHeaderBytes + chunk);
            offset += chunk;
        }
    }
    // A failed send means the connection is gone; the receiver ends every request in flight then.
    if (!sent) shutdown(socket_, SHUT_RDWR);
    return request;
}

std::optional<DeviceReply> DeviceClient::Control(uint32_t controlCode, const void* input, size_t inputLength,
                                                 uint32_t outputLength) {
    const auto request = Start(controlCode, input, inputLength, outputLength);
    // There is no time-out here; the call returns when the reply arrives or the connection fails.
    request->WaitForever();
    return request->Result();
}

// `closed_` makes later Start and SendCancel refuse. If the receiver has not ended by `timeout`,
// both directions are shut so that recv returns and the receiver fails whatever is still in
// flight.
void DeviceClient::Close(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!closed_) {
        closed_ = true;
        // The host sees the end of the stream, cleans up the handle and answers what is still in flight.
        shutdown(socket_, SHUT_WR);
    }
    if (!receiverDone_.wait_for(lock, timeout, [this] { return receiverFinished_; })) {
        shutdown(socket_, SHUT_RDWR);
        receiverDone_.wait(lock, [this] { return receiverFinished_; });
    }
}

// The state is checked under `mutex_`, but the message goes out under `sendMutex_` alone, so a
// cancel never splits another request's messages.
void DeviceClient::SendCancel(uint64_t id) {
    uint8_t message[device_socket::kCancelBytes];
    device_socket::PutHeader(message, device_socket::kCancel, id);
    {
        std::lock_guard lock(mutex_);
        if (closed_ || broken_) return;
    }
    std::lock_guard lock(sendMutex_);
    SendMessage(socket_, message, sizeof(message));
}

void DeviceClient::ReceiveLoop() {
    // The buffer is one byte larger than the largest message, so an oversized message shows up as
    // longer than allowed instead of fitting exactly.
    std::vector<uint8_t> buffer(device_socket::kMaxMessageBytes + 1);
    for (;;) {
        const ssize_t length = recv(socket_, buffer.data(), buffer.size(), 0);
        if (length < 0 && errno == EINTR) continue;
        // A message too short or too long (cut to the buffer) means the stream cannot be trusted.
        if (length < static_cast<ssize_t>(device_socket::kReplyHeaderBytes) ||
            length > static_cast<ssize_t>(device_socket::kMaxMessageBytes)) {
            break;
        }
        const uint8_t* in = buffer.data();
        // Reply layout as read here: type at offset 0, id at 4, status at 12, information at 16,
        // and output after the reply header.
        if (device_socket::GetU32(in) != device_socket::kReply) break;
        std::shared_ptr<PendingDeviceRequest> request;
        {
            std::lock_guard lock(mutex_);
            const auto found = inFlight_.find(device_socket::GetU64(in + 4));
            // A reply for an id not in flight, because it was already answered or never
            // registered, ends the loop and fails every request.
            if (found == inFlight_.end()) break;
            request = std::move(found->second);
            inFlight_.erase(found);
        }
        DeviceReply reply;
        reply.status = device_socket::GetU32(in + 12);
        reply.information = device_socket::GetU32(in + 16);
        reply.output.assign(in + device_socket::kReplyHeaderBytes, in + length);
        request->Finish(std::move(reply));
    }
    // Reached on every end of the stream: recv returning 0 or an error falls below the header
    // size, and bad messages break out too.
    FailAll();
}

// The map is swapped out under the lock and its requests are finished outside it. `broken_` makes
// later Start and SendCancel refuse, and `receiverFinished_` is set last, so Close returns only
// after every request has ended.
void DeviceClient::FailAll() {
    std::map<uint64_t, std::shared_ptr<PendingDeviceRequest>> lost;
    {
        std::lock_guard lock(mutex_);
        broken_ = true;
        lost.swap(inFlight_);
    }
    for (auto& [id, request] : lost) request->Finish(std::nullopt);
    std::lock_guard lock(mutex_);
    receiverFinished_ = true;
    receiverDone_.notify_all();
}

}  // namespace qvsky::kernel
