// The desktop program's start-up steps that need no toolkit.
#include "desktop/ui/desktop_entry.h"

#include <stdexcept>

#include "platform/win_error.h"

namespace qvsky::desktop {
namespace {

// Builds the exception whose text ends in " (error N)" with N in decimal, so "Failed to create the
// desktop instance mutex" and 5 give "Failed to create the desktop instance mutex (error 5)", the
// exact form the tests compare.
std::runtime_error ErrorWithNumber(std::string_view text, uint32_t number) {
    return std::runtime_error(std::string(text) + " (error " + std::to_string(number) + ")");
}

// The id behind the prefix: decimal digits only, 1 to 4294967295; 0 when the text breaks the rule.
uint32_t ParseProcessId(std::string_view digits) {
    // The bare prefix "--elevated-restart-parent=" leaves an empty rest, which gives 0 and so the
    // caller's "Invalid" error.
    if (digits.empty()) return 0;
    uint64_t value = 0;
    for (const char c : digits) {
        // Signs, spaces and letters anywhere break the rule, so "+5", " 12", "12 " and "12a" each
        // give 0.
        if (c < '0' || c > '9') return 0;
        // The value is at most 0xFFFFFFFF before this step, so value * 10 + 9 stays far below 2^64
        // and the check sees the true value. "4294967296" passes the limit on its last digit, and
        // a 20-digit text such as 2^64 + 1 is stopped long before it could wrap.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Leading zeros may make the text long; the value can only grow.
        if (value > 0xFFFFFFFFu) return 0;
    }
    // A text of zeros only, such as "0" or "000", also returns 0, which the caller reads as an
    // invalid id.
    return static_cast<uint32_t>(value);
}

}  // namespace

// Starts at 1 because argv[0] is the program path. Null entries are skipped, and the match is
// exact, so "--minimized=1", "--Minimized" and " --minimized" do not count.
bool IsStartMinimized(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == kMinimizedArgument) return true;
    }
    return false;
}

// Scans every argument instead of stopping at the first carrier, so a second carrier is always
// reported. A returned 0 can only mean that no argument carries the option, because a carrier's 0
// throws.
uint32_t ParseElevatedRestartParent(int argc, const char* const argv[]) {
    uint32_t parent = 0;
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view argument(argv[i]);
        if (!argument.starts_with(kElevatedRestartParentPrefix)) continue;
        // The duplicate check comes before parsing, so "=7" followed by "=x" reports a duplicate,
        // not an invalid id.
        if (found) throw std::runtime_error("Duplicate elevated restart parent argument");
        found = true;
        parent = ParseProcessId(argument.substr(kElevatedRestartParentPrefix.size()));
        if (parent == 0) throw std::runtime_error("Invalid elevated restart parent process id");
    }
    return parent;
}

void RunElevationHandoff(platform::IDesktopSystem& system, int argc, const char* const argv[]) {
    const uint32_t parent = ParseElevatedRestartParent(argc, argv);
    // Without a named parent there is nothing to wait for, and no system call is made.
    if (parent == 0) return;
    uint32_t error = 0;
    const platform::NativeHandle process = system.OpenProcessForWait(parent, error);
    if (process == nullptr) {
        // An open that fails with kErrorInvalidParameter counts as a parent that has already
        // ended, so the hand-off finishes quietly. Any other failure throws with its number.
        if (error == platform::kErrorInvalidParameter) return;
        throw ErrorWithNumber("Failed to open the previous desktop process", error);
    }
    const platform::ProcessWait waited = system.WaitForProcess(process, kElevatedRestartParentWaitMs);
    // The handle is closed before the outcome is checked, so neither the throw below nor the
    // normal return leaves it open.
    system.CloseObject(process);
    // A failed wait takes this branch as well, so it is reported with the timeout text.
    if (waited.outcome != platform::ProcessWaitOutcome::Exited) {
        throw std::runtime_error("Timed out waiting for the previous desktop process to exit");
    }
}

std::string DesktopActivationServerName(uint32_t sessionId) {
    return std::string(kDesktopActivationServerPrefix) + std::to_string(sessionId);
}

DesktopInstanceMutex TakeDesktopInstanceMutex(platform::IDesktopSystem& system) {
    DesktopInstanceMutex taken;
    bool existed = false;
    uint32_t error = 0;
    taken.mutex = system.CreateInstanceMutex(kDesktopInstanceMutexName, existed, error);
    if (taken.mutex == nullptr) throw ErrorWithNumber("Failed to create the desktop instance mutex", error);
    // The mutex is taken by every copy; only the one whose create found no existing mutex is
    // primary.
    taken.primary = !existed;
    uint32_t sessionId = 0;
    error = system.CurrentSessionId(sessionId);
    // The session's own place for the server is part of its name; it fails only where the user's
    // runtime folder cannot be used.
    if (error == 0) error = system.LocalServerName(DesktopActivationServerName(sessionId), taken.serverName);
    // A failed session lookup or a failed server name closes the mutex before throwing, so a
    // caller never holds a handle after an exception. Both failures carry the session text.
    if (error != 0) {
        system.CloseObject(taken.mutex);
        throw ErrorWithNumber("Failed to determine the desktop Windows session", error);
    }
    return taken;
}

bool GrantForegroundToPrimary(platform::IDesktopSystem& system, intptr_t activationSocket) {
    const std::optional<uint32_t> primary = system.LocalSocketPeerProcessId(activationSocket);
    // AllowForeground is called only when the socket's peer id is known. An unknown peer returns
    // false without granting any process.
    return primary && system.AllowForeground(*primary);
}

void RegisterDesktopRestart(platform::IDesktopSystem& system) {
    const int32_t status = system.RegisterRestart(kRestartCommandLine, kRestartFlags);
    // Only a negative status is a failure; a positive status such as 1 counts as success.
    if (status < 0) {
        // The cast reads the negative status as unsigned, so 0x80000000 is printed as 2147483648.
        throw ErrorWithNumber("Failed to register the desktop client for update restart",
                              static_cast<uint32_t>(status));
    }
}

}  // namespace qvsky::desktop
