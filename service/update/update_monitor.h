// The update monitor: the mode of a copy of the service program that runs a staged setup program
// silently in a job, rolls a failed or unfinished update back through the update transaction and
// starts the service (and the filter driver, when it ran) again. Every exit schedules the copy's
// own deletion at the next restart; the copy never deletes itself while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock/clock.h"
#include "platform/handles/handles.h"
#include "platform/program_file/program_file.h"
#include "platform/service_control/service_control.h"
#include "service/common/service_names.h"

namespace qvsky::service {

inline constexpr char kSetupSwitches[] = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /RESTARTEXITCODE=3010 /SP-";

// The monitor's waits; the defaults are the product's, a test shortens them.
struct UpdateMonitorLimits {
    std::chrono::milliseconds setupWait{1'200'000};
    std::chrono::milliseconds jobEmptyWait{30'000};
    std::chrono::milliseconds jobPoll{100};
    std::chrono::milliseconds terminateWait{30'000};
    std::chrono::milliseconds recoveryRetryFor{1'800'000};
    std::chrono::milliseconds recoveryRetryPause{500};
};

// The product's limits, each divided by the test setting of update_wait_scale.h.
UpdateMonitorLimits ConfiguredUpdateMonitorLimits();

// The operations of the update transaction and of service control that the monitor calls.
struct UpdateMonitorOperations {
    // Starts the named service and waits until it runs: 0 or the error.
    std::function<uint32_t(const std::string& serviceName)> startServiceAndWait;
    // Recovers (rollback true: rolls back) the install directory's transaction: 0, 2 (nothing to
    // recover), 170 (the transaction lock is busy) or another error.
    std::function<uint32_t(const std::string& installDirectory, bool rollback)> recoverUpdateTransaction;
    std::function<bool(const std::string& installDirectory)> isUpdateTransactionPending;
    std::function<bool()> isRunningAsLocalSystem;
};

struct UpdateMonitorEnvironment {
    UpdateMonitorOperations operations;
    UpdateMonitorLimits limits;
    platform::IClock* clock = nullptr;
    // The running program (the monitor copy); empty: the one the system reports.
    std::string ownProgramPath;
    std::function<bool(const platform::ProgramFile&)> productSigner;
    platform::IServiceControl* serviceControl = nullptr;
    // Asks for a file's deletion at the next restart: 0 or the error.
    std::function<uint32_t(const std::string& path)> deleteAtRestart;
};

// The monitor mode with the staged setup program's path; the result is the process exit code (a
// Windows error number; 0 or 3010 on success).
uint32_t RunUpdateMonitor(const std::string& setupPath, const UpdateMonitorEnvironment& environment = {});

// An absolute path of "QVSkyAPI_Setup.exe" directly in the install directory, as a monitor copy
// (in the install directory's "updates") sees it; `ownProgramPath` is the running program's file.
bool IsStagedInstallerPath(const std::string& setupPath, const std::string& ownProgramPath);

// The file is a monitor copy: "QVSkyUpdateMonitor-" and more before ".exe" (any letter case), in a
// folder named "updates" (any case).
bool IsMonitorCopyPath(const std::string& ownProgramPath);

// The process token's user is the LocalSystem account.
bool IsRunningAsLocalSystem();

// Asks for the deletion of the running program's file at the next restart, when its path is known
// and it is a monitor copy.
void ScheduleSelfDeletion(const UpdateMonitorEnvironment& environment = {});

// 0 when the job has no active process, 1460 after the limit, or the error of the query.
uint32_t WaitForJobEmpty(platform::NativeHandle job, const UpdateMonitorEnvironment& environment = {});

// Ends every process of the job with `exitCode`: 0 when the job is then empty; otherwise the
// termination's error (1067 when it gave none), else the result of WaitForJobEmpty.
uint32_t TerminateJobAndWait(platform::NativeHandle job, uint32_t exitCode,
                             const UpdateMonitorEnvironment& environment = {});

}  // namespace qvsky::service
