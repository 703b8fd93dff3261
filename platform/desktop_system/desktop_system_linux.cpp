// The Linux stand-in for the desktop's system: the session's objects in the user's own runtime
// folder, a local socket's peer from its credentials, and the administrator judged as the pipes
// judge a caller. Linux has no foreground lock and no restart manager: there is nothing to do.
#include <sys/socket.h>

#include "platform/desktop_system/system_desktop.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/user_sessions/user_sessions.h"

namespace qvsky::platform {
namespace {

class LinuxDesktopSystem final : public SystemDesktopBase {
public:
    uint32_t LocalServerName(std::string_view name, std::string& serverName) override {
        std::string directory;
        if (const uint32_t error = UserRuntimeDirectory(directory)) return error;
        serverName = directory + "/" + std::string(name);
        return 0;
    }

    std::optional<uint32_t> LocalSocketPeerProcessId(intptr_t descriptor) override {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.pid <= 0) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(credentials.pid);
    }

    bool AllowForeground(uint32_t) override { return true; }

    int32_t RegisterRestart(std::string_view, uint32_t) override { return 0; }

    // The launcher's identity check, which is the pipes' rule: root, or a member of the
    // administrators' group.
    bool IsAdministrator() override { return SystemUserSessions().IsElevatedAdministrator(); }
};

}  // namespace

IDesktopSystem& SystemDesktop() {
    static LinuxDesktopSystem system;
    return system;
}

}  // namespace qvsky::platform
