// Linux backends only: the Windows error number that the I/O manager and the service control
// manager give for a driver's NTSTATUS (the subset this driver returns), so that the stand-ins
// report driver failures as Windows does.
#pragma once

#include <cstdint>

namespace qvsky::platform {

inline uint32_t Win32ErrorFromNtStatus(uint32_t status) {
    switch (status) {
    case 0x00000000: return 0;      // STATUS_SUCCESS
    case 0x80000011: return 170;    // STATUS_DEVICE_BUSY: ERROR_BUSY
    case 0xC0000001: return 31;     // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
    case 0xC0000008: return 6;      // STATUS_INVALID_HANDLE
    case 0xC000000D: return 87;     // STATUS_INVALID_PARAMETER
    case 0xC0000010: return 1;      // STATUS_INVALID_DEVICE_REQUEST: ERROR_INVALID_FUNCTION
    case 0xC0000022: return 5;      // STATUS_ACCESS_DENIED
    case 0xC0000023: return 122;    // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    case 0xC0000034: return 2;      // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
    case 0xC0000035: return 183;    // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
    case 0xC0000044: return 1816;   // STATUS_QUOTA_EXCEEDED: ERROR_NOT_ENOUGH_QUOTA
    case 0xC000009A: return 1450;   // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    case 0xC00000A3: return 21;     // STATUS_DEVICE_NOT_READY: ERROR_NOT_READY
    case 0xC00000BB: return 50;     // STATUS_NOT_SUPPORTED
    case 0xC0000120: return 995;    // STATUS_CANCELLED: ERROR_OPERATION_ABORTED
    case 0xC0000184: return 5023;   // STATUS_INVALID_DEVICE_STATE
    default: return 317;            // ERROR_MR_MID_NOT_FOUND, what an unmapped status gives
    }
}

}  // namespace qvsky::platform
