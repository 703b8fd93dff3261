/*
 * Starts and stops the desktop program in the users' sessions through the sessions, trust and
 * clock facilities it is given, writing every message through the line writer. Each mode checks
 * the caller's identity first. ResolveDesktopExecutable then checks the path's form and the file's
 * existence and yields the normalised path that running instances are matched by.
 * VerifyDesktopExecutable opens the file and proves it. The launch starts the held, checked file
 * in each logged-on session without a matching instance. The stop ends matching instances outside
 * session 0, in rounds.
 */
#include "service/core/desktop_session_launcher.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/program_names/program_names.h"
#include "platform/text/text.h"
#include "platform/win_error.h"
#include "service/trust/file_trust.h"

namespace qvsky::service {
namespace {

using platform::ProcessWaitOutcome;

// How long a newly started desktop must keep running to count as started.
constexpr uint32_t kLaunchWaitMs = 5000;
constexpr uint32_t kTerminateWaitMs = 15000;
// The stop's whole time limit and the pause between its rounds. 15000 ms is the per-instance wait
// after termination.
constexpr std::chrono::milliseconds kTerminateDeadline{15000};
constexpr std::chrono::milliseconds kTerminateRound{100};

constexpr char kLaunchNeedsLocalSystem[] = "Desktop session launch requires LocalSystem.";
constexpr char kStopNeedsAdministrator[] = "Desktop stop requires an elevated administrator or LocalSystem.";
constexpr char kInvalidPath[] = "Invalid desktop executable path.";
constexpr char kMissing[] = "Desktop executable is missing.";
constexpr char kSignerFailed[] = "Desktop executable signer verification failed.";
constexpr char kLaunchFailed[] = "Failed to launch the desktop client in an active user session. Error: ";
constexpr char kStopFailed[] = "Failed to stop the desktop client in a logged-on user session. Error: ";

std::filesystem::path PathOf(const std::string& utf8) {
    // Built from char8_t, so std::filesystem reads the bytes as UTF-8 and not in the narrow locale
    // encoding.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive letter, a colon and a separator where the platform has drives; or, without a drive, a
// path the platform holds absolute (a root name such as a UNC server and share on Windows, a leading
// "/" on Linux). A drive letter and colon followed by a name is relative to that drive's current folder.
bool IsAbsolute(const std::string& path) {
    // Example: "C:\x\QVSkyDesktop.exe" is absolute, and "C:QVSkyDesktop.exe" is not because its
    // third character is no separator. On Linux "C:" has no root name, so any path whose second
    // character is a colon is refused there.
    if (path.size() >= 2 && path[1] == ':') {
        return PathOf(path.substr(0, 2)).has_root_name() && IsAsciiLetter(path[0]) && path.size() >= 3 &&
               (path[2] == '\\' || path[2] == '/');
    }
    return PathOf(path).is_absolute();
}

// Closes a process handle of the sessions facility when it goes out of scope.
struct ProcessHandleGuard {
    // Copying is deleted so that the handle is closed only once, by this guard.
    explicit ProcessHandleGuard(platform::IUserSessions& owner) : sessions(owner) {}
    ~ProcessHandleGuard() {
        if (handle != nullptr) sessions.CloseProcess(handle);
    }
    ProcessHandleGuard(const ProcessHandleGuard&) = delete;
    ProcessHandleGuard& operator=(const ProcessHandleGuard&) = delete;

    platform::IUserSessions& sessions;
    platform::NativeHandle handle = nullptr;
};

// A failed wait that tells no reason must still not read as success.
uint32_t WaitError(const platform::ProcessWait& wait) {
    return wait.error != 0 ? wait.error : platform::kErrorGenFailure;
}

bool IsDesktopFileName(const std::string& path) {
    // Only the final path component is compared, by the platform's file-name rule.
    return platform::SameFileName(Utf8Of(PathOf(path).filename()), platform::kDesktopProgramFileName);
}

}  // namespace

// Example: "\\?\C:/Apps/QV/" becomes "\\?\C:\Apps\QV\", then "C:\Apps\QV\" once the prefix is
// dropped, and finally "c:\apps\qv" after case folding and the trailing-backslash loop. That loop
// stops at three characters, so "c:\" keeps its backslash.
std::string NormalizeImagePath(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    // Done after the slash conversion, so a "//?/" prefix is removed as well.
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    text = platform::FoldFileNameCase(text);
    while (text.size() >= 4 && text.back() == '\\') text.pop_back();
    return text;
}

DesktopSessionLauncher::DesktopSessionLauncher(platform::IUserSessions& sessions, platform::ICodeSignatureTrust& trust,
                                               platform::IClock& clock, LineWriter writeLine,
                                               DesktopLauncherSettings settings)
    : sessions_(sessions), trust_(trust), clock_(clock), writeLine_(std::move(writeLine)), settings_(settings) {}

bool DesktopSessionLauncher::IsLocalSystem() { return sessions_.IsLocalSystem(); }

uint32_t DesktopSessionLauncher::ResolveDesktopExecutable(const std::u16string& desktopPath,
                                                          std::string& normalizedPath) {
    const std::string path = platform::Utf16ToUtf8(desktopPath);
    // The form and the name are checked before existence, so a relative path gets 87 even when no
    // file exists. `normalizedPath` is set only when 0 is returned.
    if (!IsAbsolute(path) || !IsDesktopFileName(path)) {
        writeLine_(kInvalidPath);
        return platform::kErrorInvalidParameter;
    }
    std::error_code error;
    // The error_code overload does not throw. A folder, a missing file and an unreadable path all
    // get 2.
    if (!std::filesystem::is_regular_file(PathOf(path), error)) {
        writeLine_(kMissing);
        return platform::kErrorFileNotFound;
    }
    normalizedPath = NormalizeImagePath(path);
    return 0;
}

bool DesktopSessionLauncher::ProcessImageMatches(uint32_t processId, const std::string& normalizedPath) {
    const std::optional<std::string> image = sessions_.ProcessImagePath(processId);
    // False when the facility gives no image path for the process.
    return image && NormalizeImagePath(*image) == normalizedPath;
}

bool DesktopSessionLauncher::IsDesktopRunningInSession(uint32_t sessionId, const std::string& normalizedPath) {
    std::vector<platform::ProcessEntry> processes;
    // A failed listing reads as "not running", so the launch then tries to start the desktop in
    // that session.
    if (sessions_.ListProcesses(processes) != 0) return false;
    for (const platform::ProcessEntry& process : processes) {
        // An instance counts only when its name, its session and its normalised image path all
        // match. A same-named program from another folder is not taken for this desktop.
        if (!platform::SameFileName(process.executableName, platform::kDesktopProgramFileName)) continue;
        if (sessions_.ProcessSessionId(process.id) != sessionId) continue;
        if (ProcessImageMatches(process.id, normalizedPath)) return true;
    }
    return false;
}

uint32_t DesktopSessionLauncher::LaunchDesktopInSession(uint32_t sessionId, const platform::ProgramFile& desktop,
                                                        const std::string& normalizedPath) {
    // Checked again right before the start: the user may have started it meanwhile.
    if (IsDesktopRunningInSession(sessionId, normalizedPath)) return 0;
    // Closes the started process's handle on every return below.
    ProcessHandleGuard process(sessions_);
    if (const uint32_t error = sessions_.StartInSession(sessionId, desktop, {"--minimized"},
                                                        Utf8Of(PathOf(desktop.Path()).parent_path()), process.handle)) {
        return error;
    }
    // A desktop that is still running after the wait has started well; one that ended has not.
    const platform::ProcessWait wait = sessions_.WaitForProcess(process.handle, kLaunchWaitMs);
    switch (wait.outcome) {
        case ProcessWaitOutcome::TimedOut:
            return 0;
        case ProcessWaitOutcome::Exited: {
            const std::optional<uint32_t> exitCode = sessions_.ProcessExitCode(process.handle);
            // Example: a desktop that exits with 3 within the wait gives 3. One that exits with 0,
            // or whose exit code cannot be read, gives kErrorProcessAborted, so an early exit
            // never reads as success.
            return exitCode && *exitCode != 0 ? *exitCode : platform::kErrorProcessAborted;
        }
        case ProcessWaitOutcome::Failed:
            break;
    }
    return WaitError(wait);
}

DesktopLaunchResult DesktopSessionLauncher::LaunchDesktopInUserSessions(const std::u16string& desktopPath) {
    DesktopLaunchResult result;
    // Any caller other than LocalSystem gets access denied and a single line before the path is
    // examined.
    if (!IsLocalSystem()) {
        writeLine_(kLaunchNeedsLocalSystem);
        result.error = platform::kErrorAccessDenied;
        return result;
    }
    std::string normalizedPath;
    if ((result.error = ResolveDesktopExecutable(desktopPath, normalizedPath)) != 0) return result;
    std::vector<platform::SessionInfo> sessions;
    if ((result.error = sessions_.EnumerateSessions(sessions)) != 0) return result;

    std::vector<uint32_t> toLaunch;
    for (const platform::SessionInfo& session : sessions) {
        // Only active or disconnected sessions other than 0 with a non-empty user name count.
        // Example: with two such sessions, one already running the desktop, loggedOnSessions is 2,
        // runningSessions is 1 and one session is queued.
        if (session.id == 0) continue;
        if (session.state != platform::SessionState::Active && session.state != platform::SessionState::Disconnected) {
            continue;
        }
        const std::optional<std::string> user = sessions_.SessionUserName(session.id);
        if (!user || user->empty()) continue;
        ++result.loggedOnSessions;
        if (IsDesktopRunningInSession(session.id, normalizedPath)) {
            ++result.runningSessions;
        } else {
            toLaunch.push_back(session.id);
        }
    }
    // With no session left to start, the file is neither opened nor verified, and the result is
    // returned with error 0.
    if (toLaunch.empty()) return result;

    // Opened and checked once for the round, and held: every start below runs the file checked here,
    // whatever its path names meanwhile.
    platform::ProgramFile desktop;
    if ((result.error =
             VerifyDesktopExecutable(platform::Utf16ToUtf8(desktopPath), DesktopProof::Signature, desktop)) != 0) {
        // The session counts are already filled in, and launchedSessions stays 0.
        return result;
    }
    // One session's failure does not keep the desktop from the others; the first failure is told.
    for (const uint32_t sessionId : toLaunch) {
        // Example: with sessions 3 and 5 queued, if 3 fails with 5 and 5 succeeds, the result's
        // error is 5, with one more running session and one launched.
        const uint32_t error = LaunchDesktopInSession(sessionId, desktop, normalizedPath);
        if (error == 0) {
            ++result.runningSessions;
            ++result.launchedSessions;
        } else if (result.error == 0) {
            result.error = error;
        }
    }
    // The code is printed as signed 32-bit, so codes with the top bit set appear as negative
    // numbers.
    if (result.error != 0) writeLine_(kLaunchFailed + std::to_string(static_cast<int32_t>(result.error)));
    return result;
}

uint32_t DesktopSessionLauncher::RunDesktopLaunchMode(const std::u16string& desktopPath) {
    return LaunchDesktopInUserSessions(desktopPath).error;
}

uint32_t DesktopSessionLauncher::VerifyDesktopExecutable(const std::string& path, DesktopProof proof,
                                                         platform::ProgramFile& desktop) {
    // A file that cannot be opened fails the checks below, which tell why.
    desktop.Open(path);
    // Only the last reason is told: the digest's, when the signature's was followed by it.
    std::string reason;
    // Each line overwrites `reason`, so only the last one survives.
    const TrustLogCallback keep = [&reason](const std::string& line) { reason = line; };
    if (VerifyFileSigner(trust_, desktop, settings_.signer.jurisdictionCountry, settings_.signer.organizationNumber,
                         keep)) {
        return 0;
    }
    // Without a built-in digest there is nothing to compare: the signature's reason is the one told.
    if (proof == DesktopProof::SignatureOrBuiltInDigest && !settings_.expectedSha256.empty() &&
        IsDesktopFileName(path) && VerifyFileSha256(desktop, settings_.expectedSha256, keep)) {
        return 0;
    }
    // Closed on failure, so the caller never holds a file that was refused.
    desktop.Close();
    if (!reason.empty()) writeLine_(reason);
    writeLine_(kSignerFailed);
    return kTrustSubjectNotTrusted;
}

uint32_t DesktopSessionLauncher::TerminateDesktopProcesses(const std::string& normalizedPath) {
    // The deadline is fixed once, before the first round.
    const auto deadline = clock_.Monotonic() + kTerminateDeadline;
    for (;;) {
        std::vector<platform::ProcessEntry> processes;
        // A failed listing ends the stop with that error.
        if (const uint32_t error = sessions_.ListProcesses(processes)) return error;
        std::vector<uint32_t> found;
        for (const platform::ProcessEntry& process : processes) {
            if (!platform::SameFileName(process.executableName, platform::kDesktopProgramFileName)) continue;
            const std::optional<uint32_t> session = sessions_.ProcessSessionId(process.id);
            // Instances without a readable session, or in session 0, are left alone.
            if (!session || *session == 0) continue;
            if (ProcessImageMatches(process.id, normalizedPath)) found.push_back(process.id);
        }
        if (found.empty()) return 0;
        for (const uint32_t processId : found) {
            uint32_t error = 0;
            ProcessHandleGuard process(sessions_);
            process.handle = sessions_.OpenProcessForTermination(processId, error);
            if (process.handle == nullptr) {
                // Any other failure to open ends the whole stop with that error.
                if (error == platform::kErrorInvalidParameter) continue;  // it has ended meanwhile
                return error;
            }
            if ((error = sessions_.TerminateProcess(process.handle, 0)) != 0) return error;
            const platform::ProcessWait wait = sessions_.WaitForProcess(process.handle, kTerminateWaitMs);
            // A single instance that outlives its wait ends the stop with a timeout.
            if (wait.outcome == ProcessWaitOutcome::TimedOut) return platform::kErrorTimeout;
            if (wait.outcome == ProcessWaitOutcome::Failed) return WaitError(wait);
        }
        // Another round catches instances that were started again meanwhile.
        clock_.SleepFor(kTerminateRound);
        // The deadline is checked only after a round's pause. A round that finds nothing returns 0
        // first, even when the deadline has passed.
        if (clock_.Monotonic() >= deadline) return platform::kErrorTimeout;
    }
}

uint32_t DesktopSessionLauncher::StopDesktopInUserSessions(const std::u16string& desktopPath) {
    // The stop accepts either LocalSystem or an elevated administrator.
    if (!IsLocalSystem() && !sessions_.IsElevatedAdministrator()) {
        writeLine_(kStopNeedsAdministrator);
        return platform::kErrorAccessDenied;
    }
    std::string normalizedPath;
    if (const uint32_t error = ResolveDesktopExecutable(desktopPath, normalizedPath)) return error;
    {
        // Nothing is started by the stop: the file is held for its check alone.
        platform::ProgramFile desktop;
        if (const uint32_t error = VerifyDesktopExecutable(platform::Utf16ToUtf8(desktopPath),
                                                           DesktopProof::SignatureOrBuiltInDigest, desktop)) {
            return error;
        }
    }
    // Enabled before the terminations, which open processes in other users' sessions.
    sessions_.EnableDebugPrivilege();
    const uint32_t error = TerminateDesktopProcesses(normalizedPath);
    // Printed unsigned here, unlike the launch's message.
    if (error != 0) writeLine_(kStopFailed + std::to_string(error));
    return error;
}

}  // namespace qvsky::service
