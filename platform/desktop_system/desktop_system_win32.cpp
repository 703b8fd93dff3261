// The desktop's system on Windows: the calls named in desktop_system.h.
#include <windows.h>

#include <string>

#include "platform/desktop_system/system_desktop.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

class WindowsDesktopSystem final : public SystemDesktopBase {
public:
    // A local socket server's name is a pipe name, which the toolkit places in the pipe namespace.
    uint32_t LocalServerName(std::string_view name, std::string& serverName) override {
        serverName = std::string(name);
        return 0;
    }

    std::optional<uint32_t> LocalSocketPeerProcessId(intptr_t descriptor) override {
        ULONG processId = 0;
        if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(descriptor), &processId)) return std::nullopt;
        return processId;
    }

    bool AllowForeground(uint32_t processId) override { return ::AllowSetForegroundWindow(processId) != FALSE; }

    int32_t RegisterRestart(std::string_view commandLine, uint32_t flags) override {
        return ::RegisterApplicationRestart(ToWide(commandLine).c_str(), flags);
    }

    bool IsAdministrator() override {
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                      0, 0, &administrators)) {
            return false;
        }
        BOOL member = FALSE;
        // No token: the caller's own, which counts the group only when the process runs elevated.
        if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
        FreeSid(administrators);
        return member != FALSE;
    }
};

}  // namespace

IDesktopSystem& SystemDesktop() {
    static WindowsDesktopSystem system;
    return system;
}

}  // namespace qvsky::platform
