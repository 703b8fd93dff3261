/*
 * Runs a staged setup program from a monitor copy of the service program and then restores the
 * service. Run checks the three required operations, the LocalSystem account, that the setup path
 * sits in the install directory beside this copy's "updates" folder, and the setup's signer while
 * the file stays open. It then records whether the driver is running, starts the setup suspended
 * inside a job, and resumes it. WaitForSetup and the job helpers wait for the whole job to empty.
 * RollBackWhenNeeded recovers the update transaction, and the services are started again only when
 * no transaction is left pending. Every exit of Run goes through Finish, which asks for the copy's
 * deletion at the next restart.
 */
#include "service/update/update_monitor.h"

#include <optional>
#include <string_view>

#include "platform/delete_at_restart/delete_at_restart.h"
#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/file_write/file_write.h"
#include "platform/process/process.h"
#include "platform/process_job/process_job.h"
#include "platform/program_names/program_names.h"
#include "platform/suspended_process/suspended_process.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"
#include "service/update/program_trust.h"
#include "service/update/transaction_files.h"
#include "service/update/update_monitor_launch.h"
#include "service/update/update_paths.h"
#include "service/update/update_wait_scale.h"

namespace qvsky::service {

using platform::kErrorInstallFailure;
using platform::kErrorSuccessRebootRequired;

namespace {

// The path rules follow the platform library's separator: a backslash selects Windows path rules.
bool WindowsPaths() { return platform::PathSeparator() == '\\'; }

// An empty path is never absolute, on either kind of system.
bool IsAbsolute(std::string_view path) {
    return WindowsPaths() ? IsAbsoluteWindowsPath(path) : !path.empty() && path[0] == '/';
}

// Holds references into the environment, so the environment must outlive Run; installDirectory_
// and driverWasRunning_ are filled in during a single Run.
class Monitor {
public:
    // A missing clock or service control falls back to the system one; operations_ refers into the
    // environment and is not copied.
    Monitor(const std::string& setupPath, const UpdateMonitorEnvironment& environment)
        : setupPath_(setupPath),
          environment_(environment),
          operations_(environment.operations),
          clock_(environment.clock ? *environment.clock : platform::SystemClock()),
          services_(environment.serviceControl ? *environment.serviceControl : platform::SystemServiceControl()) {}

    uint32_t Run() {
        platform::SuppressErrorBoxes();
        // These three operations are required; the LocalSystem check is optional and falls back to
        // the process token.
        if (!operations_.startServiceAndWait || !operations_.recoverUpdateTransaction ||
            !operations_.isUpdateTransactionPending) {
            return Finish(platform::kErrorCallNotImplemented);
        }
        const bool localSystem =
            operations_.isRunningAsLocalSystem ? operations_.isRunningAsLocalSystem() : IsRunningAsLocalSystem();
        if (!localSystem) return Finish(platform::kErrorAccessDenied);
        // The setup must be the staged installer in the install directory this copy belongs to;
        // any other path is refused before the file is opened.
        if (!IsStagedInstallerPath(setupPath_, OwnProgramPath())) return Finish(platform::kErrorInvalidParameter);
        // The setup program stays held from its check until it runs: the checked bytes run.
        platform::ProgramFile setup;
        const uint32_t opened = setup.Open(setupPath_);
        // A setup that cannot be opened for these reasons reports file-not-found; any other open
        // error falls through to the not-trusted result.
        if (opened == platform::kErrorAccessDenied || opened == platform::kErrorFileNotFound ||
            opened == platform::kErrorPathNotFound) {
            return Finish(platform::kErrorFileNotFound);
        }
        const auto& signer = environment_.productSigner ? environment_.productSigner : VerifyProductSigner;
        // `opened != 0` short-circuits, so the signer is called only on a file that was opened.
        if (opened != 0 || !signer(setup)) return Finish(kTrustSubjectNotTrusted);

        // The driver's state is taken before the setup runs, so the later restarts start the
        // driver only if it was running or start-pending at this point.
        if (const uint32_t error = QueryDriverRunning(driverWasRunning_)) return Finish(error);
        // IsStagedInstallerPath has already tied this folder to the install directory that the
        // transaction operations receive.
        installDirectory_ = std::string(PathFolder(setupPath_));

        platform::NativeHandle job = nullptr;
        if (const uint32_t error = platform::CreateProcessJob(job)) return Finish(error);
        const uint32_t result = RunSetupInJob(setup, job);
        // The job handle is closed whatever RunSetupInJob returned.
        platform::CloseNativeHandle(job);
        return result;
    }

private:
    // Either ends the setup and reports, or waits for the whole job, rolls back when needed and
    // restarts the services. Services are not restarted while a setup process may still run or a
    // transaction is pending.
    uint32_t RunSetupInJob(platform::ProgramFile& setup, platform::NativeHandle job) {
        platform::SuspendedProcess started;
        const std::vector<std::string> switches = SetupSwitches();
        if (const uint32_t error = platform::StartSuspended(setup, switches, installDirectory_, started)) {
            // Nothing ran, so the services come back before reporting the start error.
            StartServices();
            return Finish(error);
        }
        // The process now exists, so the file no longer needs to be held.
        setup.Close();
        uint32_t error = 0;
        bool failed = false;
        bool ended = false;
        if (!platform::AssignProcessToJob(job, started.process, error)) {
            failed = true;
            // Assignment failed, so the process is outside the job and must be ended on its own,
            // with terminateWait bounding the wait.
            platform::TerminateProcessHandle(started.process, OrAborted(error));
            ended =
                platform::WaitForProcess(started.process, Milliseconds(environment_.limits.terminateWait)).outcome ==
                platform::ProcessWaitOutcome::Exited;
        } else if (!platform::ResumeSuspended(started.thread, error)) {
            failed = true;
            // The process is in the job, so ending the job ends it and any child it might have.
            ended = TerminateJobAndWait(job, OrAborted(error), environment_) == 0;
        }
        if (failed) {
            platform::CloseNativeHandle(started.thread);
            platform::CloseNativeHandle(started.process);
            // A setup program that may still run must not meet a service started beside it.
            if (!ended) return Finish(platform::kErrorProcessAborted);
            StartServices();
            return Finish(OrAborted(error));
        }
        platform::CloseNativeHandle(started.thread);

        // An empty result means the job still had processes after termination; that path returns
        // without starting the services.
        std::optional<uint32_t> installerResult = WaitForSetup(started.process, job);
        platform::CloseNativeHandle(started.process);
        if (!installerResult) return Finish(platform::kErrorProcessAborted);
        uint32_t result = RollBackWhenNeeded(*installerResult);
        // A rollback that the setup program's child asked for could not delete the running image
        // (Windows): with the job empty, a failed setup program goes now.
        if (!Succeeded(*installerResult) && platform::PathExists(setupPath_).value_or(false)) {
            platform::RemoveFile(setupPath_);
        }

        // A transaction still pending after recovery means the directory is in an unknown state,
        // so the services stay stopped.
        if (operations_.isUpdateTransactionPending(installDirectory_)) {
            return Finish(platform::kErrorServiceCannotAcceptCtrl);
        }
        const uint32_t serviceError = operations_.startServiceAndWait(kAgentServiceName);
        // The driver is started even when the agent failed; the agent's error takes precedence in
        // the result, then the driver's, then the install result.
        const uint32_t driverError = driverWasRunning_ ? operations_.startServiceAndWait(kDriverServiceName) : 0;
        if (serviceError != 0)
            result = serviceError;
        else if (driverError != 0)
            result = driverError;
        return Finish(result);
    }

    // The installer result, or nothing when the job could not be emptied.
    std::optional<uint32_t> WaitForSetup(platform::NativeHandle process, platform::NativeHandle job) {
        // Turns every wait outcome into a result and makes sure the job is empty before returning
        // it.
        const platform::ProcessWait wait =
            platform::WaitForProcess(process, Milliseconds(environment_.limits.setupWait));
        uint32_t installerResult = 0;
        uint32_t emptied = 0;
        if (wait.outcome == platform::ProcessWaitOutcome::Exited) {
            if (const std::optional<uint32_t> exitCode = platform::ProcessExitCode(process)) {
                installerResult = *exitCode;
                // The setup exited, but children it started may still be in the job; if they do
                // not end within jobEmptyWait, that error replaces the exit code and the job is
                // terminated.
                const uint32_t empty = WaitForJobEmpty(job, environment_);
                if (empty != 0) {
                    installerResult = empty;
                    emptied = TerminateJobAndWait(job, empty, environment_);
                }
            } else {
                // An exit without a readable code counts as aborted.
                installerResult = platform::kErrorProcessAborted;
                emptied = TerminateJobAndWait(job, installerResult, environment_);
            }
        } else if (wait.outcome == platform::ProcessWaitOutcome::TimedOut) {
            installerResult = platform::kErrorTimeout;
            emptied = TerminateJobAndWait(job, installerResult, environment_);
        } else {
            installerResult = OrAborted(wait.error);
            emptied = TerminateJobAndWait(job, installerResult, environment_);
        }
        // Termination did not empty the job, so no result is reported.
        if (emptied != 0) return std::nullopt;
        return installerResult;
    }

    // Both plain success and the reboot-required code count as success.
    static bool Succeeded(uint32_t installerResult) {
        return installerResult == 0 || installerResult == kErrorSuccessRebootRequired;
    }

    // A success with no pending transaction passes through unchanged. Otherwise the transaction is
    // rolled back, and the call is retried while it reports busy until recoveryRetryFor has
    // passed; with the defaults of 1,800,000 ms and 500 ms pauses, that allows roughly 3,600
    // retries.
    uint32_t RollBackWhenNeeded(uint32_t installerResult) {
        const bool succeeded = Succeeded(installerResult);
        if (succeeded && !operations_.isUpdateTransactionPending(installDirectory_)) return installerResult;
        const auto first = clock_.Monotonic();
        uint32_t recovered = operations_.recoverUpdateTransaction(installDirectory_, true);
        while (recovered == platform::kErrorBusy && clock_.Monotonic() - first < environment_.limits.recoveryRetryFor) {
            clock_.SleepFor(environment_.limits.recoveryRetryPause);
            recovered = operations_.recoverUpdateTransaction(installDirectory_, true);
        }
        // A completed rollback, or nothing to roll back, turns a success that left a pending
        // transaction into an install failure, while a failed install keeps its own code.
        if (recovered == 0 || recovered == platform::kErrorFileNotFound) {
            return succeeded ? kErrorInstallFailure : installerResult;
        }
        // Any other recovery error is reported in place of the installer's result.
        return recovered;
    }

    // A driver service that does not exist is not an error: the result is 0 with `running` false.
    // The scoped handles close the manager and the driver on every return.
    uint32_t QueryDriverRunning(bool& running) {
        running = false;
        platform::ScopedServiceControlHandle manager(services_);
        if (const uint32_t error = services_.OpenManager(platform::kScManagerConnect, manager.Out())) return error;
        platform::ScopedServiceControlHandle driver(services_);
        const uint32_t opened =
            services_.Open(manager.Get(), kDriverServiceName, platform::kServiceQueryStatus, driver.Out());
        if (opened == platform::kErrorServiceDoesNotExist) return 0;
        if (opened != 0) return opened;
        platform::ServiceStatusProcess status;
        if (const uint32_t error = services_.QueryStatus(driver.Get(), status)) return error;
        running =
            status.currentState == platform::kServiceRunning || status.currentState == platform::kServiceStartPending;
        return 0;
    }

    // Results are ignored: callers already hold the error they will report.
    void StartServices() {
        operations_.startServiceAndWait(kAgentServiceName);
        if (driverWasRunning_) operations_.startServiceAndWait(kDriverServiceName);
    }

    // Splits at single spaces: "/A /B" gives "/A" and "/B"; two spaces in a row would give an
    // empty element.
    std::vector<std::string> SetupSwitches() const {
        std::vector<std::string> switches;
        std::string_view rest = kSetupSwitches;
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            switches.emplace_back(rest.substr(0, space));
            // With no space left, the whole rest is consumed, which ends the loop.
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
        return switches;
    }

    std::string OwnProgramPath() const {
        return environment_.ownProgramPath.empty() ? GetOwnProgramPath() : environment_.ownProgramPath;
    }

    // Every exit of Run passes through here, so the copy's deletion is asked for whatever
    // happened.
    uint32_t Finish(uint32_t result) {
        ScheduleSelfDeletion(environment_);
        return result;
    }

    // Maps 0 to the aborted code, so a failure path never reports success.
    static uint32_t OrAborted(uint32_t error) { return error != 0 ? error : platform::kErrorProcessAborted; }
    static uint32_t Milliseconds(std::chrono::milliseconds duration) { return static_cast<uint32_t>(duration.count()); }

    const std::string setupPath_;
    const UpdateMonitorEnvironment& environment_;
    const UpdateMonitorOperations& operations_;
    platform::IClock& clock_;
    platform::IServiceControl& services_;
    std::string installDirectory_;
    bool driverWasRunning_ = false;
};

}  // namespace

// Each of the six default waits is passed through ScaledUpdateWait in place.
UpdateMonitorLimits ConfiguredUpdateMonitorLimits() {
    UpdateMonitorLimits limits;
    for (std::chrono::milliseconds* limit :
         {&limits.setupWait, &limits.jobEmptyWait, &limits.jobPoll, &limits.terminateWait, &limits.recoveryRetryFor,
          &limits.recoveryRetryPause}) {
        *limit = ScaledUpdateWait(*limit);
    }
    return limits;
}

uint32_t RunUpdateMonitor(const std::string& setupPath, const UpdateMonitorEnvironment& environment) {
    return Monitor(setupPath, environment).Run();
}

// The file name must have the monitor-copy form, and its parent folder's name must equal
// kUpdatesDirectoryName, both ignoring ASCII case.
bool IsMonitorCopyPath(const std::string& ownProgramPath) {
    return IsUpdateMonitorCopyName(PathFileName(ownProgramPath)) &&
           EqualsIgnoringAsciiCase(PathFileName(PathFolder(ownProgramPath)), kUpdatesDirectoryName);
}

// Cheap textual checks run first. Then the setup's folder and the parent of the copy's folder are
// each resolved to their final paths, so links and different spellings compare by target. Either
// resolution failing, or an empty resolved folder, refuses the path.
bool IsStagedInstallerPath(const std::string& setupPath, const std::string& ownProgramPath) {
    if (!IsAbsolute(setupPath)) return false;
    if (!platform::SameFileName(PathFileName(setupPath), platform::kSetupProgramFileName)) return false;
    if (!IsMonitorCopyPath(ownProgramPath)) return false;
    const std::string_view ownFolder = PathFolder(ownProgramPath);
    std::string setupFolder;
    std::string installDirectory;
    if (ResolveFinalPath(std::string(PathFolder(setupPath)), setupFolder) != 0 ||
        ResolveFinalPath(std::string(PathFolder(ownFolder)), installDirectory) != 0) {
        return false;
    }
    return !setupFolder.empty() &&
           platform::FoldFileNameCase(setupFolder) == platform::FoldFileNameCase(installDirectory);
}

bool IsRunningAsLocalSystem() { return platform::SystemUserSessions().IsLocalSystem(); }

void ScheduleSelfDeletion(const UpdateMonitorEnvironment& environment) {
    const std::string own = environment.ownProgramPath.empty() ? GetOwnProgramPath() : environment.ownProgramPath;
    // The mode may be started from the installed program itself, which must survive the restart.
    if (own.empty() || !IsMonitorCopyPath(own)) return;
    // The injected deleter replaces the platform call; its result is ignored, as is the platform
    // call's.
    if (environment.deleteAtRestart) {
        environment.deleteAtRestart(own);
    } else {
        platform::DeleteAtRestart(own);
    }
}

// Polls the job's active-process count every jobPoll until jobEmptyWait passes; the defaults allow
// about 300 polls in 30,000 ms. A zero limit returns timeout without querying the job.
uint32_t WaitForJobEmpty(platform::NativeHandle job, const UpdateMonitorEnvironment& environment) {
    platform::IClock& clock = environment.clock ? *environment.clock : platform::SystemClock();
    const auto start = clock.Monotonic();
    while (clock.Monotonic() - start < environment.limits.jobEmptyWait) {
        uint32_t active = 0;
        if (const uint32_t error = platform::QueryJobActiveProcesses(job, active)) return error;
        if (active == 0) return 0;
        clock.SleepFor(environment.limits.jobPoll);
    }
    return platform::kErrorTimeout;
}

uint32_t TerminateJobAndWait(platform::NativeHandle job, uint32_t exitCode,
                             const UpdateMonitorEnvironment& environment) {
    // A termination that fails without an error code reports aborted; after a successful
    // termination, emptiness is still awaited, not assumed.
    if (uint32_t error = 0; !platform::TerminateJob(job, exitCode, error)) {
        return error != 0 ? error : platform::kErrorProcessAborted;
    }
    return WaitForJobEmpty(job, environment);
}

}  // namespace qvsky::service
