// A kernel driver's control device as the service uses it: open it, issue control requests that run
// overlapped (each with its own event, waited with a time-out), wake a waiter, cancel a request.
//
// Windows: CreateFileW, CreateEventW, DeviceIoControl, WaitForSingleObject, GetOverlappedResult,
// SetEvent/ResetEvent, CancelIoEx. Linux: the driver host's device socket (one connection per open
// device); the driver's NTSTATUS values arrive as the Windows error numbers the I/O manager gives.
//
// Every backend must answer alike: Control returns 0 when the request completed at once, kErrorIoPending
// while it runs, or the failure's error; a request's Result is kErrorIoIncomplete while it runs;
// Cancel is kErrorNotFound when nothing is in flight; a request may be reused once it has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win_error.h"

namespace qvsky::platform {

// One overlapped request record with its own manual-reset event (initially not signalled).
class IDeviceRequest {
public:
    // Does not cancel: a request still in flight must be cancelled and drained first.
    virtual ~IDeviceRequest() = default;

    // Waits for the event: 0 when it is signalled (the request ended, or Signal was called),
    // 258 after `timeout`, or the error of a failed wait.
    virtual uint32_t Wait(std::chrono::milliseconds timeout) = 0;
    virtual void Signal() = 0;
    virtual void Reset() = 0;

    // The outcome once the request has ended: 0 with the bytes returned, or its error. Without
    // `wait`, kErrorIoIncomplete while it still runs; with it, blocks until it has ended.
    virtual uint32_t Result(bool wait, uint32_t& bytesReturned) = 0;

    // Asks the driver to cancel the request: 0, or kErrorNotFound when none is in flight.
    virtual uint32_t Cancel() = 0;
};

// One open handle of the device; destroying it closes the handle.
class IDriverDevice {
public:
    virtual ~IDriverDevice() = default;

    // Issues one control request on `request` (which must not be in flight). 0 when it completed at
    // once (`bytesReturned` set), kErrorIoPending while it runs, else its error. Both buffers must stay valid
    // until the request has ended.
    virtual uint32_t Control(IDeviceRequest& request, uint32_t code, const void* input, uint32_t inputSize,
                             void* output, uint32_t outputSize, uint32_t& bytesReturned) = 0;

    // The handle's value, for log lines.
    virtual uintptr_t HandleValue() const = 0;
};

class IDriverDevices {
public:
    virtual ~IDriverDevices() = default;

    // Opens `path` ("\\.\NAME") for reading and writing with overlapped I/O. Null with `error` set
    // on failure (kErrorFileNotFound when no driver serves the device).
    virtual std::unique_ptr<IDriverDevice> Open(const std::string& path, uint32_t& error) = 0;

    // A fresh request record; null with `error` set when its event cannot be made.
    virtual std::unique_ptr<IDeviceRequest> NewRequest(uint32_t& error) = 0;
};

// The backend this build was made with.
IDriverDevices& SystemDriverDevices();

}  // namespace qvsky::platform
