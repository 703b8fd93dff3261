// Opaque operating-system handles as the code above platform/ holds them.
// Windows: a HANDLE or SC_HANDLE. Linux: a pointer to a HandleObject of the backend that owns it
// (see handle_object_linux.h); closing deletes it.
#pragma once

#include <cstdint>

namespace qvsky::platform {

using NativeHandle = void*;
using ServiceControlHandle = void*;

// The value that failed kernel-object opens return on Windows; never a valid handle on either side.
inline NativeHandle InvalidNativeHandle() { return reinterpret_cast<NativeHandle>(static_cast<intptr_t>(-1)); }

inline bool IsUsableHandle(NativeHandle handle) { return handle != nullptr && handle != InvalidNativeHandle(); }

// Closes a kernel handle (CloseHandle). The caller guarantees it is usable.
void CloseNativeHandle(NativeHandle handle);

// Closes a service-control-manager handle (CloseServiceHandle). The caller guarantees it is non-null.
void CloseServiceControlHandle(ServiceControlHandle handle);

}  // namespace qvsky::platform
