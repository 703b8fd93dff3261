// Closing Windows handles. Kernel handles and service-manager handles are different kinds on
// Windows and must be closed by their own calls.
#include "platform/handles/handles.h"

#include <windows.h>

namespace qvsky::platform {

void CloseNativeHandle(NativeHandle handle) { CloseHandle(handle); }

void CloseServiceControlHandle(ServiceControlHandle handle) { CloseServiceHandle(static_cast<SC_HANDLE>(handle)); }

}  // namespace qvsky::platform
