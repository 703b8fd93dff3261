// The driver device on Windows: an overlapped handle from CreateFileW and one OVERLAPPED record
// with its own manual-reset event per request.
#include "platform/driver_device/driver_device.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Wraps an OVERLAPPED whose hEvent is the manual-reset event from NewRequest; the record owns that
// event and closes it when destroyed. The OVERLAPPED is a member the kernel writes to, so the
// record must outlive its request.
class Win32DeviceRequest final : public IDeviceRequest {
public:
    explicit Win32DeviceRequest(HANDLE event) { overlapped_.hEvent = event; }
    ~Win32DeviceRequest() override { CloseHandle(overlapped_.hEvent); }

    // A fresh record for the next request; the event stays.
    void Prepare(HANDLE device) {
        // The OVERLAPPED is zeroed before every DeviceIoControl, which clears its offset and
        // internal status fields while keeping the event.
        const HANDLE event = overlapped_.hEvent;
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event;
        // Remembered so that Result and Cancel can pass the handle to GetOverlappedResult and
        // CancelIoEx.
        device_ = device;
    }
    OVERLAPPED* Record() { return &overlapped_; }

    uint32_t Wait(std::chrono::milliseconds timeout) override {
        // A time-out of 0 polls the event without blocking.
        switch (WaitForSingleObject(overlapped_.hEvent, static_cast<DWORD>(timeout.count()))) {
            case WAIT_OBJECT_0:
                return 0;
            case WAIT_TIMEOUT:
                return kWaitTimeout;
            default: {
                const DWORD error = GetLastError();
                // For WAIT_FAILED the thread's last error is returned; kErrorGenFailure covers a
                // result that left no error set.
                return error != 0 ? error : kErrorGenFailure;
            }
        }
    }
    void Signal() override { SetEvent(overlapped_.hEvent); }
    void Reset() override { ResetEvent(overlapped_.hEvent); }

    uint32_t Result(bool wait, uint32_t& bytesReturned) override {
        DWORD bytes = 0;
        bytesReturned = 0;
        // A null device_ means Control was never called on this record.
        if (device_ == nullptr) return kErrorInvalidHandle;
        // With `wait` FALSE, the call fails with ERROR_IO_INCOMPLETE while the request runs, which
        // gives the interface's kErrorIoIncomplete. With TRUE, it blocks until the request ends. A
        // failed request returns its own error here.
        if (!GetOverlappedResult(device_, &overlapped_, &bytes, wait ? TRUE : FALSE)) return GetLastError();
        bytesReturned = bytes;
        return 0;
    }

    uint32_t Cancel() override {
        // Only a record that was never used takes this path. Once the record has been used,
        // CancelIoEx itself reports ERROR_NOT_FOUND when nothing is in flight.
        if (device_ == nullptr) return kErrorNotFound;
        return CancelIoEx(device_, &overlapped_) ? 0 : GetLastError();
    }

private:
    OVERLAPPED overlapped_{};
    HANDLE device_ = nullptr;
};

class Win32DriverDevice final : public IDriverDevice {
public:
    explicit Win32DriverDevice(HANDLE handle) : handle_(handle) {}
    ~Win32DriverDevice() override { CloseHandle(handle_); }

    uint32_t Control(IDeviceRequest& request, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t& bytesReturned) override {
        auto& record = static_cast<Win32DeviceRequest&>(request);
        // Resetting the record here is why the request must not be in flight when Control is
        // called.
        record.Prepare(handle_);
        DWORD bytes = 0;
        bytesReturned = 0;
        // DeviceIoControl takes a non-const input pointer. On this overlapped handle, a request
        // that does not finish at once fails with ERROR_IO_PENDING, and that error is returned
        // unchanged.
        if (DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output, outputSize, &bytes,
                            record.Record())) {
            bytesReturned = bytes;
            return 0;
        }
        return GetLastError();
    }

    uintptr_t HandleValue() const override { return reinterpret_cast<uintptr_t>(handle_); }

private:
    HANDLE handle_;
};

class Win32DriverDevices final : public IDriverDevices {
public:
    std::unique_ptr<IDriverDevice> Open(const std::string& path, uint32_t& error) override {
        // FILE_FLAG_OVERLAPPED lets each request run with its own OVERLAPPED record instead of
        // blocking the call.
        const HANDLE handle = CreateFileW(ToWide(std::string_view(path)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32DriverDevice>(handle);
    }

    std::unique_ptr<IDeviceRequest> NewRequest(uint32_t& error) override {
        // Manual reset and initially not signalled, as IDeviceRequest requires.
        const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32DeviceRequest>(event);
    }
};

}  // namespace

IDriverDevices& SystemDriverDevices() {
    static Win32DriverDevices devices;
    return devices;
}

}  // namespace qvsky::platform
