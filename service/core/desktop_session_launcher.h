// The desktop program in the users' sessions. The service runs as LocalSystem in session 0; the
// launcher starts the genuine desktop executable, as the signed-in user and on that user's desktop,
// in every user session that does not run it yet, and the stop mode ends every running instance of
// it outside session 0. Both accept only the desktop's own, signed executable and write their
// messages as lines to the standard error stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/code_signature/code_signature.h"
#include "platform/program_file/program_file.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"
#include "service/trust/expected_signer_settings.h"

namespace qvsky::service {

using platform::kTrustSubjectNotTrusted;

// The built-in digest that would let the stop mode accept an unsigned desktop executable: empty, so
// that only a signed one is accepted.
inline constexpr std::string_view kBuiltInDesktopSha256 = "";

struct DesktopLaunchResult {
    uint32_t error = 0;             // the first failure; 0 when nothing failed
    uint32_t loggedOnSessions = 0;  // user sessions (not 0, active or disconnected) with a signed-in user
    uint32_t runningSessions = 0;   // of those, the ones that ran the desktop or where it was started now
    uint32_t launchedSessions = 0;  // the ones where it was started now
};

struct DesktopLauncherSettings {
    ExpectedSignerSettings signer = kExpectedSigner;
    std::string_view expectedSha256 = kBuiltInDesktopSha256;
};

// What proves the desktop executable genuine: for a launch its signature alone; for the stop mode
// its signature or, failing that, the built-in digest.
enum class DesktopProof { Signature, SignatureOrBuiltInDigest };

// Lower-cased as the platform compares file names, "/" as "\", without a "\\?\" prefix and without
// trailing backslashes (while at least four characters remain): the key that image paths are
// compared by.
std::string NormalizeImagePath(std::string_view path);

class DesktopSessionLauncher {
public:
    using LineWriter = std::function<void(std::string_view line)>;

    DesktopSessionLauncher(platform::IUserSessions& sessions, platform::ICodeSignatureTrust& trust,
                           platform::IClock& clock, LineWriter writeLine, DesktopLauncherSettings settings = {});

    DesktopLaunchResult LaunchDesktopInUserSessions(const std::u16string& desktopPath);
    // The launch as a program mode: the result's error is the exit code.
    uint32_t RunDesktopLaunchMode(const std::u16string& desktopPath);
    uint32_t StopDesktopInUserSessions(const std::u16string& desktopPath);

    bool IsLocalSystem();
    // 0 with the normalised path, or 87 (not an absolute path of the desktop executable) or 2 (missing).
    uint32_t ResolveDesktopExecutable(const std::u16string& desktopPath, std::string& normalizedPath);
    bool ProcessImageMatches(uint32_t processId, const std::string& normalizedPath);
    bool IsDesktopRunningInSession(uint32_t sessionId, const std::string& normalizedPath);
    // Starts the held, checked `desktop` in the session: what runs is the file that was checked.
    uint32_t LaunchDesktopInSession(uint32_t sessionId, const platform::ProgramFile& desktop,
                                    const std::string& normalizedPath);
    // Opens the executable into `desktop` and checks it through that open file: 0 with the file
    // held for the starts, or 0x800B0004 with it closed.
    uint32_t VerifyDesktopExecutable(const std::string& path, DesktopProof proof, platform::ProgramFile& desktop);
    uint32_t TerminateDesktopProcesses(const std::string& normalizedPath);

private:
    platform::IUserSessions& sessions_;
    platform::ICodeSignatureTrust& trust_;
    platform::IClock& clock_;
    LineWriter writeLine_;
    DesktopLauncherSettings settings_;
};

}  // namespace qvsky::service
