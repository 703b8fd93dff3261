/*
 * Hands a pending update from the running service to a separate monitor process. The service
 * program is copied to a uniquely named file in the "updates" folder, and the copy's signer is
 * checked while the file stays open. The copy is then started suspended with the monitor option
 * and the setup path. Under the site's runtime mutex, LaunchUpdateMonitor confirms the service is
 * still running, marks the handoff and resumes the monitor. It then waits in slices until the
 * service stops, which counts as a handoff, or until the monitor exits or the wait fails, which
 * clears the mark. Each failure returns a descriptive text.
 */
#include "service/update/update_monitor_launch.h"

#include <mutex>
#include <optional>

#include "platform/delete_at_restart/delete_at_restart.h"
#include "platform/file_tree/file_tree.h"
#include "platform/file_write/file_write.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/suspended_process/suspended_process.h"
#include "platform/win_error.h"
#include "service/update/program_trust.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

// These texts form the result's message; some get a number appended.
constexpr char kStopBeganText[] = "service stop began before update-monitor handoff";
constexpr char kResumeFailedText[] = "could not resume update monitor: ";
constexpr char kWaitFailedText[] = "update monitor handoff wait failed: ";
constexpr char kExitedText[] = "update monitor exited before requesting service stop with code ";
constexpr char kExitCodeUnavailableText[] =
    "update monitor exited before service-stop handoff; exit code unavailable: ";

std::string OwnProgramPath(const UpdateMonitorLaunchEnvironment& environment) {
    return environment.ownProgramPath.empty() ? GetOwnProgramPath() : environment.ownProgramPath;
}

platform::IClock& ClockOf(const UpdateMonitorLaunchEnvironment& environment) {
    return environment.clock ? *environment.clock : platform::SystemClock();
}

// Ends a monitor that must not run on, waits for its end within the limit and closes both handles.
// A monitor that never ran never schedules its own deletion: its copy goes now, or at the next start
// of the system while its image is still in use.
void EndMonitor(UpdateMonitorStart& monitor, uint32_t exitCode) {
    platform::TerminateProcessHandle(monitor.process, exitCode);
    // The wait's outcome is ignored; the handles are closed before the file is removed, and a copy
    // that cannot be removed yet is deleted at the next restart.
    platform::WaitForProcess(monitor.process, kMonitorEndWaitMs);
    platform::CloseNativeHandle(monitor.thread);
    platform::CloseNativeHandle(monitor.process);
    if (platform::RemoveFile(monitor.copy) != 0) platform::DeleteAtRestart(monitor.copy);
}

LaunchUpdateResult NotHandedOff(std::string text) { return {false, std::move(text)}; }

}  // namespace

// Names are the prefix, the process id, "-", the tick plus the try index, and the extension; for
// example, process 412 at tick 9000 tries "…412-9000" and then "…412-9001" on a collision. The
// tick is read again on every try. Any error other than file-exists stops at once, and an empty
// own path gives file-not-found.
UpdateMonitorCopy MakeUpdateMonitorCopy(const UpdateMonitorLaunchEnvironment& environment) {
    const std::string ownPath = OwnProgramPath(environment);
    if (ownPath.empty()) return {{}, platform::kErrorFileNotFound};
    const std::string updates = UpdatesDirectory(PathFolder(ownPath));
    const uint32_t created = platform::CreateFolder(updates);
    // An "updates" folder that already exists is fine.
    if (created != 0 && created != platform::kErrorAlreadyExists) return {{}, created};
    const uint32_t processId = environment.processId != 0 ? environment.processId : platform::CurrentProcessId();
    for (uint32_t i = 0; i < kMonitorCopyTries; ++i) {
        const uint64_t tick = environment.tickCount ? environment.tickCount()
                                                    : static_cast<uint64_t>(ClockOf(environment).Monotonic().count());
        const std::string path =
            JoinUpdatePath(updates, std::string(kUpdateMonitorPrefix) + std::to_string(processId) + "-" +
                                        std::to_string(tick + i) + platform::kProgramFileExtension);
        const uint32_t error = platform::CopyFileToNew(ownPath, path);
        if (error == 0) return {path, 0};
        if (error != platform::kErrorFileExists) return {{}, error};
    }
    return {{}, platform::kErrorFileExists};
}

UpdateMonitorStart StartUpdateMonitor(const std::string& setupPath, const UpdateMonitorLaunchEnvironment& environment) {
    const UpdateMonitorCopy copy = MakeUpdateMonitorCopy(environment);
    // A copy that failed without an error code still reports an error, never 0.
    if (copy.path.empty()) return {nullptr, nullptr, copy.error != 0 ? copy.error : kErrorCannotMake, {}};
    UpdateMonitorStart start;
    {
        // The copy stays held from its check until the process exists, so the checked bytes run.
        platform::ProgramFile program;
        const auto& signer = environment.productSigner ? environment.productSigner : VerifyProductSigner;
        // The file is closed before its removal, since an open handle could block the delete.
        if (program.Open(copy.path) != 0 || !signer(program)) {
            program.Close();
            platform::RemoveFile(copy.path);
            return {nullptr, nullptr, kTrustSubjectNotTrusted, {}};
        }
        platform::SuspendedProcess started;
        // The monitor runs from the service program's own folder and receives the option and the
        // setup path as two arguments.
        start.error = platform::StartSuspended(program, {kMonitorUpdateFileOption, setupPath},
                                               std::string(PathFolder(OwnProgramPath(environment))), started);
        start.process = started.process;
        start.thread = started.thread;
        start.copy = copy.path;
    }
    // After a failed start the copy has no owner, so it goes now; after a successful one, the
    // monitor owns it.
    if (start.error != 0) platform::RemoveFile(copy.path);
    return start;
}

// Returns true only once the service has stopped while the monitor was still running or had just
// ended. Any other outcome ends or leaves the monitor, clears the handoff mark and returns a
// reason.
LaunchUpdateResult LaunchUpdateMonitor(const std::string& setupPath, IUpdateHandOffSite& site,
                                       const UpdateMonitorLaunchEnvironment& environment) {
    UpdateMonitorStart monitor = StartUpdateMonitor(setupPath, environment);
    if (monitor.error != 0) return NotHandedOff(std::to_string(monitor.error));
    {
        // The check, the mark and the resume happen under the runtime mutex, so a stop cannot
        // begin in between; the mark is set before the resume, so the service sees the handoff
        // before the monitor can act.
        const std::lock_guard lock(site.RuntimeMutex());
        if (!site.ServiceRunning()) {
            EndMonitor(monitor, kErrorCancelled);
            return NotHandedOff(kStopBeganText);
        }
        site.SetHandOffLocked(true);
        if (uint32_t error = 0; !platform::ResumeSuspended(monitor.thread, error)) {
            site.SetHandOffLocked(false);
            EndMonitor(monitor, error != 0 ? error : platform::kErrorProcessAborted);
            return NotHandedOff(kResumeFailedText + std::to_string(error));
        }
    }
    platform::CloseNativeHandle(monitor.thread);
    const auto clearHandOff = [&site] {
        const std::lock_guard lock(site.RuntimeMutex());
        site.SetHandOffLocked(false);
    };
    // Leaving this loop because the service stopped is the successful handoff.
    while (site.ServiceRunning()) {
        const platform::ProcessWait wait =
            platform::WaitForProcess(monitor.process, static_cast<uint32_t>(kHandOffWaitSlice.count()));
        // A timed-out slice only means the monitor is still running.
        if (wait.outcome == platform::ProcessWaitOutcome::TimedOut) continue;
        if (wait.outcome == platform::ProcessWaitOutcome::Failed) {
            // The monitor keeps running: only the wait for it failed.
            platform::CloseNativeHandle(monitor.process);
            clearHandOff();
            return NotHandedOff(kWaitFailedText + std::to_string(wait.error));
        }
        // The monitor ended: when the stop began at the same moment, it has still taken over.
        if (!site.ServiceRunning()) break;
        const std::optional<uint32_t> exitCode = platform::ProcessExitCode(monitor.process);
        platform::CloseNativeHandle(monitor.process);
        clearHandOff();
        if (exitCode) return NotHandedOff(kExitedText + std::to_string(*exitCode));
        // An exit code that cannot be read is reported with the invalid-handle number.
        return NotHandedOff(kExitCodeUnavailableText + std::to_string(platform::kErrorInvalidHandle));
    }
    platform::CloseNativeHandle(monitor.process);
    return {true, {}};
}

// The length must be strictly greater than prefix plus extension, so at least one character lies
// between them; both ends compare ignoring ASCII case.
bool IsUpdateMonitorCopyName(std::string_view name) {
    const std::string_view prefix = kUpdateMonitorPrefix;
    const std::string_view extension = platform::kProgramFileExtension;
    return name.size() > prefix.size() + extension.size() &&
           EqualsIgnoringAsciiCase(name.substr(0, prefix.size()), prefix) &&
           EqualsIgnoringAsciiCase(name.substr(name.size() - extension.size()), extension);
}

}  // namespace qvsky::service
