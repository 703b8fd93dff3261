// The process side of the system's sessions, the same on both backends: the process facility.
#include "platform/user_sessions/user_sessions.h"

#include "platform/user_sessions/system_user_sessions.h"

namespace qvsky::platform {

// Each process method forwards to the process facility's free function, so both backends share
// them and only the session and identity calls differ.
uint32_t SystemUserSessionsBase::ListProcesses(std::vector<ProcessEntry>& processes) {
    return platform::ListProcesses(processes);
}

std::optional<uint32_t> SystemUserSessionsBase::ProcessSessionId(uint32_t processId) {
    return platform::ProcessSessionId(processId);
}

std::optional<std::string> SystemUserSessionsBase::ProcessImagePath(uint32_t processId) {
    return platform::ProcessImagePath(processId);
}

// The facility sets error; a handle returned here is later released through CloseProcess.
NativeHandle SystemUserSessionsBase::OpenProcessForTermination(uint32_t processId, uint32_t& error) {
    return platform::OpenProcessForTermination(processId, error);
}

uint32_t SystemUserSessionsBase::TerminateProcess(NativeHandle process, uint32_t exitCode) {
    return TerminateProcessHandle(process, exitCode);
}

ProcessWait SystemUserSessionsBase::WaitForProcess(NativeHandle process, uint32_t timeoutMs) {
    return platform::WaitForProcess(process, timeoutMs);
}

std::optional<uint32_t> SystemUserSessionsBase::ProcessExitCode(NativeHandle process) {
    return platform::ProcessExitCode(process);
}

void SystemUserSessionsBase::CloseProcess(NativeHandle process) {
    // Handles that IsUsableHandle rejects never reach CloseNativeHandle; they are ignored without
    // an error.
    if (IsUsableHandle(process)) CloseNativeHandle(process);
}

}  // namespace qvsky::platform
