// Named mutexes as Windows kernel mutexes. The name goes to the kernel as given, so a "Global\"
// or "Local\" prefix chooses the namespace.
#include "platform/named_mutex/named_mutex.h"

#include <windows.h>

#include <string>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

NativeHandle OpenNamedMutex(std::string_view name) {
    return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, ToWide(name).c_str());
}

NativeHandle CreateNamedMutex(std::string_view name) { return CreateMutexW(nullptr, FALSE, ToWide(name).c_str()); }

NativeHandle CreateNamedMutex(std::string_view name, bool& existed) {
    const std::wstring wide = ToWide(name);
    // A new mutex is told only by the absence of ERROR_ALREADY_EXISTS, so no older error may linger.
    SetLastError(ERROR_SUCCESS);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
    if (mutex != nullptr) existed = GetLastError() == ERROR_ALREADY_EXISTS;
    return mutex;
}

MutexWaitResult WaitForNamedMutex(NativeHandle mutex, uint32_t timeoutMs) {
    switch (WaitForSingleObject(mutex, timeoutMs)) {
        case WAIT_OBJECT_0:
            return MutexWaitResult::Acquired;
        case WAIT_ABANDONED:
            return MutexWaitResult::Abandoned;
        case WAIT_TIMEOUT:
            return MutexWaitResult::Timeout;
        default:
            return MutexWaitResult::Failed;
    }
}

bool ReleaseNamedMutex(NativeHandle mutex) { return ReleaseMutex(mutex) != FALSE; }

uint32_t LastNamedMutexError() { return GetLastError(); }

}  // namespace qvsky::platform
