// The desktop program's start-up steps that need no toolkit: its command line, the hand-off from the
// copy that restarted it with administrator rights, the single-instance mutex and the name of the
// activation channel, the foreground right a second copy grants the first, and the registration for
// a restart after an update. Failures throw std::runtime_error with the texts that `main` writes
// after its critical-message prefixes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/desktop_system/desktop_system.h"

namespace qvsky::desktop {

inline constexpr std::string_view kMinimizedArgument = "--minimized";
inline constexpr std::string_view kElevatedRestartParentPrefix = "--elevated-restart-parent=";
// The "Local\" prefix makes it one mutex per session.
inline constexpr std::string_view kDesktopInstanceMutexName = "Local\\Brindlecove.QVSkyDesktop.Instance.v1";
inline constexpr std::string_view kDesktopActivationServerPrefix = "Brindlecove.QVSkyDesktop.Activate.";
inline constexpr uint32_t kElevatedRestartParentWaitMs = 60'000;
// After an update the program comes back minimized; never after a crash, a hang or a reboot
// (RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT).
inline constexpr std::string_view kRestartCommandLine = "--minimized";
inline constexpr uint32_t kRestartFlags = 11;

// Whether an argument after the program path equals "--minimized" exactly.
bool IsStartMinimized(int argc, const char* const argv[]);

// The id that "--elevated-restart-parent=" gives (an argument carries the option when it starts with
// it), or 0 when no argument does. The rest must be decimal digits only, worth 1 to 4294967295.
// Throws "Duplicate elevated restart parent argument" for a second argument carrying the option, and
// "Invalid elevated restart parent process id" for an id that breaks the rule.
uint32_t ParseElevatedRestartParent(int argc, const char* const argv[]);

// The elevation hand-off: when the command line names a parent copy, waits up to 60,000 ms for it
// to end. A parent that is gone already (87) is no hindrance. Throws the parser's errors, "Failed to
// open the previous desktop process (error N)" and "Timed out waiting for the previous desktop
// process to exit" (also when the wait fails).
void RunElevationHandoff(platform::IDesktopSystem& system, int argc, const char* const argv[]);

// The activation channel's name for a session: the prefix and the session id in decimal.
std::string DesktopActivationServerName(uint32_t sessionId);

// The single-instance guard's system side: the instance mutex, held until CloseObject, and the name
// its local server listens on (the session's own, through IDesktopSystem::LocalServerName).
struct DesktopInstanceMutex {
    platform::NativeHandle mutex = nullptr;
    bool primary = true;  // this copy created the mutex
    std::string serverName;
};

// Takes the instance mutex and builds the server name. Throws "Failed to create the desktop instance
// mutex (error N)" or "Failed to determine the desktop Windows session (error N)"; nothing stays open
// after a throw.
DesktopInstanceMutex TakeDesktopInstanceMutex(platform::IDesktopSystem& system);

// A second copy lets the first one, the process at the other end of the connected activation
// socket (its native descriptor), bring its window to the front. Only that process gets the right:
// when it cannot be told, nobody does. Whether the right was granted.
bool GrantForegroundToPrimary(platform::IDesktopSystem& system, intptr_t activationSocket);

// Registers for a restart with "--minimized" after an update. Throws "Failed to register the desktop
// client for update restart (error N)", N being the failing status read as an unsigned number.
void RegisterDesktopRestart(platform::IDesktopSystem& system);

}  // namespace qvsky::desktop
