// The driver device on Linux: "\\.\NAME" is the driver host's socket "NAME.device" in the runtime
// directory, one connection per open device. A request's event is a flag that the request's end or
// Signal sets; waits watch the reply in short slices, since the socket client has no completion hook.
#include "platform/driver_device/driver_device.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/driver_device/device_socket_client_linux.h"
#include "driver/include/device_socket_protocol.h"
#include "platform/driver_device/nt_status_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace qvsky::platform {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr auto kReplyPollSlice = std::chrono::milliseconds(5);

class LinuxDeviceRequest final : public IDeviceRequest {
public:
    void Begin(std::shared_ptr<kernel::PendingDeviceRequest> pending, void* output, uint32_t outputSize) {
        const std::lock_guard lock(mutex_);
        pending_ = std::move(pending);
        output_ = output;
        outputSize_ = outputSize;
        collected_ = false;
        error_ = 0;
        bytes_ = 0;
    }

    uint32_t Wait(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::shared_ptr<kernel::PendingDeviceRequest> pending;
            {
                const std::lock_guard lock(mutex_);
                if (signalled_) return 0;
                pending = pending_;  // null once the reply was taken over, or before any request
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return kWaitTimeout;
            const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<std::chrono::steady_clock::duration>(kReplyPollSlice, deadline - now));
            if (pending) {
                if (pending->Wait(slice)) {
                    Collect();
                    return 0;
                }
            } else {
                std::unique_lock lock(mutex_);
                signal_.wait_for(lock, slice, [this] { return signalled_; });
            }
        }
    }

    void Signal() override {
        const std::lock_guard lock(mutex_);
        signalled_ = true;
        signal_.notify_all();
    }
    void Reset() override {
        const std::lock_guard lock(mutex_);
        signalled_ = false;
    }

    uint32_t Result(bool wait, uint32_t& bytesReturned) override {
        bytesReturned = 0;
        std::shared_ptr<kernel::PendingDeviceRequest> pending;
        {
            const std::lock_guard lock(mutex_);
            if (!pending_ && !collected_) return kErrorInvalidHandle;
            pending = pending_;
        }
        if (pending) {
            if (wait) {
                pending->WaitForever();
            } else if (!pending->Wait(std::chrono::milliseconds(0))) {
                return kErrorIoIncomplete;
            }
            Collect();
        }
        const std::lock_guard lock(mutex_);
        bytesReturned = bytes_;
        return error_;
    }

    uint32_t Cancel() override {
        std::shared_ptr<kernel::PendingDeviceRequest> pending;
        {
            const std::lock_guard lock(mutex_);
            pending = pending_;
        }
        if (!pending || pending->Wait(std::chrono::milliseconds(0))) return kErrorNotFound;
        pending->Cancel();
        return 0;
    }

private:
    // Takes the reply over once: copies the output to the caller's buffer, as the I/O manager does on
    // completion, and signals the event.
    void Collect() {
        const std::lock_guard lock(mutex_);
        if (!pending_) return;
        const std::optional<kernel::DeviceReply>& reply = pending_->Result();
        if (!reply) {
            error_ = kErrorOperationAborted;  // the device went away under the request
        } else {
            error_ = Win32ErrorFromNtStatus(reply->status);
            if (error_ == 0) {
                const size_t length = std::min<size_t>(reply->output.size(), outputSize_);
                if (length != 0) std::memcpy(output_, reply->output.data(), length);
                bytes_ = static_cast<uint32_t>(std::min<size_t>(reply->information, length));
            }
        }
        pending_.reset();
        collected_ = true;
        signalled_ = true;
        signal_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable signal_;
    bool signalled_ = false;
    std::shared_ptr<kernel::PendingDeviceRequest> pending_;
    void* output_ = nullptr;
    uint32_t outputSize_ = 0;
    bool collected_ = false;
    uint32_t error_ = 0;
    uint32_t bytes_ = 0;
};

class LinuxDriverDevice final : public IDriverDevice {
public:
    explicit LinuxDriverDevice(std::shared_ptr<kernel::DeviceClient> client) : client_(std::move(client)) {}
    // Closing the handle: the driver cancels this handle's pending requests.
    ~LinuxDriverDevice() override { client_->Close(); }

    uint32_t Control(IDeviceRequest& request, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t& bytesReturned) override {
        bytesReturned = 0;
        if ((inputSize != 0 && input == nullptr) || (outputSize != 0 && output == nullptr)) {
            return kErrorInvalidParameter;
        }
        auto& record = static_cast<LinuxDeviceRequest&>(request);
        record.Reset();
        // The socket carries at most kMaxOutputBytes back; a larger buffer is offered only that much,
        // so a read gets the records that fit instead of failing.
        const uint32_t offered = std::min(outputSize, kernel::device_socket::kMaxOutputBytes);
        record.Begin(client_->Start(code, input, inputSize, offered), output, offered);
        return kErrorIoPending;
    }

    uintptr_t HandleValue() const override { return reinterpret_cast<uintptr_t>(client_.get()); }

private:
    std::shared_ptr<kernel::DeviceClient> client_;
};

class LinuxDriverDevices final : public IDriverDevices {
public:
    std::unique_ptr<IDriverDevice> Open(const std::string& path, uint32_t& error) override {
        if (path.size() <= kDevicePrefix.size() || path.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0 ||
            path.find_first_of("/\\", kDevicePrefix.size()) != std::string::npos) {
            error = kErrorFileNotFound;
            return nullptr;
        }
        const std::string socketPath = RuntimeDirectory() + "/" + path.substr(kDevicePrefix.size()) + ".device";
        auto client = kernel::DeviceClient::Connect(socketPath);
        if (!client) {
            error = kErrorFileNotFound;
            return nullptr;
        }
        error = 0;
        return std::make_unique<LinuxDriverDevice>(std::move(client));
    }

    std::unique_ptr<IDeviceRequest> NewRequest(uint32_t& error) override {
        error = 0;
        return std::make_unique<LinuxDeviceRequest>();
    }
};

}  // namespace

IDriverDevices& SystemDriverDevices() {
    static LinuxDriverDevices devices;
    return devices;
}

}  // namespace qvsky::platform
