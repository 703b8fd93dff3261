// Inside the platform layer only: the system's sessions, with the process calls shared by both
// backends and the session and identity calls each backend makes.
#pragma once

#include "platform/user_sessions/user_sessions.h"

namespace qvsky::platform {

class SystemUserSessionsBase : public IUserSessions {
public:
    uint32_t ListProcesses(std::vector<ProcessEntry>& processes) override;
    std::optional<uint32_t> ProcessSessionId(uint32_t processId) override;
    std::optional<std::string> ProcessImagePath(uint32_t processId) override;
    NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error) override;
    uint32_t TerminateProcess(NativeHandle process, uint32_t exitCode) override;
    ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) override;
    std::optional<uint32_t> ProcessExitCode(NativeHandle process) override;
    void CloseProcess(NativeHandle process) override;
};

}  // namespace qvsky::platform
