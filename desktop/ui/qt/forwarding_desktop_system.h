// Test-only: the machine's desktop system with single answers replaced by a derived class.
#pragma once

#include "platform/desktop_system/desktop_system.h"

namespace qvsky::desktop::testing {

// Each override passes its arguments unchanged to the machine's system and returns that answer, so
// a derived test class overrides only the calls it records or replaces and inherits every other
// answer as the machine gives it.
class ForwardingDesktopSystem : public platform::IDesktopSystem {
public:
    // `existed` and `error` are output parameters and are filled by the real call, not here.
    platform::NativeHandle CreateInstanceMutex(std::string_view name, bool& existed, uint32_t& error) override {
        return real.CreateInstanceMutex(name, existed, error);
    }
    uint32_t CurrentSessionId(uint32_t& sessionId) override { return real.CurrentSessionId(sessionId); }
    uint32_t LocalServerName(std::string_view name, std::string& serverName) override {
        return real.LocalServerName(name, serverName);
    }
    platform::NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error) override {
        return real.OpenProcessForWait(processId, error);
    }
    platform::ProcessWait WaitForProcess(platform::NativeHandle process, uint32_t timeoutMs) override {
        return real.WaitForProcess(process, timeoutMs);
    }
    std::optional<uint32_t> LocalSocketPeerProcessId(intptr_t descriptor) override {
        return real.LocalSocketPeerProcessId(descriptor);
    }
    bool AllowForeground(uint32_t processId) override { return real.AllowForeground(processId); }
    int32_t RegisterRestart(std::string_view commandLine, uint32_t flags) override {
        return real.RegisterRestart(commandLine, flags);
    }
    bool IsAdministrator() override { return real.IsAdministrator(); }
    platform::NativeHandle StartElevated(const std::string& program, const std::string& parameters,
                                         uint32_t& error) override {
        return real.StartElevated(program, parameters, error);
    }
    // Handles opened through the forwarded calls are closed by the same system that opened them.
    void CloseObject(platform::NativeHandle handle) override { real.CloseObject(handle); }

private:
    // Bound once, at construction, to the object SystemDesktop returns. Every forwarded call goes
    // through this reference.
    platform::IDesktopSystem& real = platform::SystemDesktop();
};

}  // namespace qvsky::desktop::testing
