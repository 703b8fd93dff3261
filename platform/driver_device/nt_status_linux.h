// Linux backends only: the Windows error number that the I/O manager and the service control
// manager give for a driver's NTSTATUS (the subset this driver returns), so that the stand-ins
// report driver failures as Windows does.
#pragma once

#include <cstdint>

#include "platform/win_error.h"

namespace qvsky::platform {

inline uint32_t Win32ErrorFromNtStatus(uint32_t status) {
    switch (status) {
        case 0x00000000:
            return 0;  // STATUS_SUCCESS
        case 0x80000011:
            return kErrorBusy;  // STATUS_DEVICE_BUSY
        case 0xC0000001:
            return kErrorGenFailure;  // STATUS_UNSUCCESSFUL
        case 0xC0000008:
            return kErrorInvalidHandle;  // STATUS_INVALID_HANDLE
        case 0xC000000D:
            return kErrorInvalidParameter;  // STATUS_INVALID_PARAMETER
        case 0xC0000010:
            return kErrorInvalidFunction;  // STATUS_INVALID_DEVICE_REQUEST
        case 0xC0000022:
            return kErrorAccessDenied;  // STATUS_ACCESS_DENIED
        case 0xC0000023:
            return kErrorInsufficientBuffer;  // STATUS_BUFFER_TOO_SMALL
        case 0xC0000034:
            return kErrorFileNotFound;  // STATUS_OBJECT_NAME_NOT_FOUND
        case 0xC0000035:
            return kErrorAlreadyExists;  // STATUS_OBJECT_NAME_COLLISION
        case 0xC0000044:
            return kErrorNotEnoughQuota;  // STATUS_QUOTA_EXCEEDED
        case 0xC000009A:
            return kErrorNoSystemResources;  // STATUS_INSUFFICIENT_RESOURCES
        case 0xC00000A3:
            return kErrorNotReady;  // STATUS_DEVICE_NOT_READY
        case 0xC00000BB:
            return kErrorNotSupported;  // STATUS_NOT_SUPPORTED
        case 0xC0000120:
            return kErrorOperationAborted;  // STATUS_CANCELLED
        case 0xC0000184:
            return kErrorInvalidState;  // STATUS_INVALID_DEVICE_STATE
        default:
            return kErrorMrMidNotFound;  // what an unmapped status gives
    }
}

}  // namespace qvsky::platform
