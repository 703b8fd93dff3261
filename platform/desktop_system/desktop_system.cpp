// The mutex and process side of the desktop's system, the same on both backends: the named mutex
// and process facilities, the session id being the one the service's launcher reads.
#include "platform/desktop_system/desktop_system.h"

#include "platform/desktop_system/system_desktop.h"
#include "platform/named_mutex/named_mutex.h"

namespace qvsky::platform {

NativeHandle SystemDesktopBase::CreateInstanceMutex(std::string_view name, bool& existed, uint32_t& error) {
    NativeHandle mutex = CreateNamedMutex(name, existed);
    error = mutex == nullptr ? LastNamedMutexError() : 0;
    return mutex;
}

uint32_t SystemDesktopBase::CurrentSessionId(uint32_t& sessionId) {
    return ProcessSessionId(CurrentProcessId(), sessionId);
}

NativeHandle SystemDesktopBase::OpenProcessForWait(uint32_t processId, uint32_t& error) {
    return platform::OpenProcessForWait(processId, error);
}

ProcessWait SystemDesktopBase::WaitForProcess(NativeHandle process, uint32_t timeoutMs) {
    return platform::WaitForProcess(process, timeoutMs);
}

NativeHandle SystemDesktopBase::StartElevated(const std::string& program, const std::string& parameters,
                                              uint32_t& error) {
    return StartProcessElevated(program, parameters, error);
}

void SystemDesktopBase::CloseObject(NativeHandle handle) {
    if (IsUsableHandle(handle)) CloseNativeHandle(handle);
}

}  // namespace qvsky::platform
