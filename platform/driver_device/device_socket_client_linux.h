// User-mode end of the device socket (device_socket_protocol.h): one DeviceClient is one open handle of
// "\\.\QVWarden". Requests are overlapped: each may be waited for with a time-out and cancelled, so a
// block-event read can stay pending while other requests on the same handle are answered.
// Linux only; the driver-device backend, the driver host's tests and its demo use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvsky::kernel {

struct DeviceReply {
    uint32_t status = 0;          // NTSTATUS
    uint32_t information = 0;     // the request's information (a byte count for every code here)
    std::vector<uint8_t> output;  // the bytes copied back to the caller
};

class DeviceClient;

// One request in flight. Its result is the driver's reply, or nothing when the connection was lost
// (or the request was never sent because its lengths break the protocol's bounds).
class PendingDeviceRequest {
public:
    // True once the request has ended.
    bool Wait(std::chrono::milliseconds timeout);
    void WaitForever();
    // Asks the driver to cancel the request (CancelIoEx); it still ends with a reply of its own.
    void Cancel();
    // Valid once Wait returned true.
    const std::optional<DeviceReply>& Result() const { return result_; }

private:
    friend class DeviceClient;
    PendingDeviceRequest(std::weak_ptr<DeviceClient> client, uint64_t id) : client_(std::move(client)), id_(id) {}
    void Finish(std::optional<DeviceReply> result);

    std::weak_ptr<DeviceClient> client_;
    const uint64_t id_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::optional<DeviceReply> result_;
};

class DeviceClient : public std::enable_shared_from_this<DeviceClient> {
public:
    // Nothing when the host is not there (or refuses us). The driver host serves
    // device_socket::kSocketFileName in the runtime directory.
    static std::shared_ptr<DeviceClient> Connect(const std::string& socketPath);

    ~DeviceClient();
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    std::shared_ptr<PendingDeviceRequest> Start(uint32_t controlCode, const void* input, size_t inputLength,
                                                uint32_t outputLength);

    // Start and wait for the reply.
    std::optional<DeviceReply> Control(uint32_t controlCode, const void* input, size_t inputLength,
                                       uint32_t outputLength);

    // Closes the handle: the driver cancels this handle's pending requests, whose replies still arrive;
    // returns once every request has ended (at most `timeout`, after which the rest end as lost).
    void Close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    friend class PendingDeviceRequest;
    explicit DeviceClient(int socket) : socket_(socket) {}
    void SendCancel(uint64_t id);
    void ReceiveLoop();
    void FailAll();

    const int socket_;
    std::mutex sendMutex_;  // one request's messages go out back to back
    std::mutex mutex_;      // guards the fields below
    uint64_t nextId_ = 1;
    bool broken_ = false;
    bool closed_ = false;
    std::map<uint64_t, std::shared_ptr<PendingDeviceRequest>> inFlight_;
    std::thread receiver_;
    std::condition_variable receiverDone_;
    bool receiverFinished_ = false;
};

}  // namespace qvsky::kernel
