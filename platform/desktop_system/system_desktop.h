// Inside the platform layer only: the system's answers to the desktop program, with the mutex and
// process calls shared by both backends and the rest each backend makes.
#pragma once

#include "platform/desktop_system/desktop_system.h"

namespace qvsky::platform {

class SystemDesktopBase : public IDesktopSystem {
public:
    NativeHandle CreateInstanceMutex(std::string_view name, bool& existed, uint32_t& error) override;
    uint32_t CurrentSessionId(uint32_t& sessionId) override;
    NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error) override;
    ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) override;
    NativeHandle StartElevated(const std::string& program, const std::string& parameters, uint32_t& error) override;
    void CloseObject(NativeHandle handle) override;
};

}  // namespace qvsky::platform
