/*
 * Runs the privileged modes of an update transaction: arming it before a setup program changes the
 * installation, checking the driver and then the service once the files are in place, recovering
 * an abandoned or refused update by rolling it back or retiring it, and keeping the recovery task
 * dormant or removing it. Each mode method passes through RunMode, which checks the caller,
 * resolves the installation folder, takes the cross-process transaction lock and checks the
 * running program before the mode body runs. The modes share the transaction record on disk. Its
 * phase moves from Armed to Installing, Validating and Committed, or to RolledBack through
 * recovery, alongside the snapshot manifest, the recovery program copy and the scheduled recovery
 * task. Every system effect goes through the injected operations and environment callbacks.
 */
#include "service/update/update_transaction_modes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/file_write/file_write.h"
#include "platform/program_file/program_file.h"
#include "platform/program_names/program_names.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"
#include "service/common/program_version.h"
#include "service/update/transaction_files.h"
#include "service/update/update_monitor_launch.h"
#include "service/update/update_paths.h"

namespace qvsky::service {

using platform::kErrorAccessDenied;
using platform::kErrorBusy;
using platform::kErrorCannotMake;
using platform::kErrorFileNotFound;
using platform::kErrorInstallFailure;
using platform::kErrorInvalidData;
using platform::kErrorInvalidParameter;
using platform::kErrorInvalidState;
using platform::kErrorProcessAborted;
using platform::kErrorReadFault;
using platform::kErrorRevisionMismatch;
using platform::kErrorServiceCannotAcceptCtrl;
using platform::kErrorServiceNotActive;
using platform::kErrorWriteFault;
using platform::kTrustSubjectNotTrusted;

namespace {

// Only Committed and RolledBack end a transaction. Every other phase counts as open for
// ClearPreviousTransaction, Validate, Recover and IsUpdateTransactionPending.
bool IsFinished(UpdateTransactionPhase phase) {
    return phase == UpdateTransactionPhase::Committed || phase == UpdateTransactionPhase::RolledBack;
}

std::string InstalledServiceProgram(const std::string& installDirectory) {
    return JoinUpdatePath(installDirectory, platform::kServiceProgramFileName);
}

// The owner is stored as pid plus creation time, so a reused pid does not pass for the owner. The
// deadline is now plus kUpdateTransactionDeadlineSeconds; the two running flags are what recovery
// and retirement may start again.
UpdateTransactionRecord ArmedRecord(uint32_t ownerId, uint64_t ownerCreationTime, int64_t now, std::string version,
                                    bool serviceWasRunning, bool driverWasRunning) {
    UpdateTransactionRecord record;
    record.schema = 1;
    record.phase = UpdateTransactionPhase::Armed;
    record.owner_pid = ownerId;
    record.owner_started_at_100ns = ownerCreationTime;
    record.started_at = now;
    record.deadline_at = now + kUpdateTransactionDeadlineSeconds;
    record.expected_version = std::move(version);
    record.protection_was_running = serviceWasRunning;
    record.driver_was_running = driverWasRunning;
    return record;
}

// The phase is set in the caller's record before the write, so the record already holds the new
// phase even when the write fails; callers stop on false.
bool WritePhase(const std::string& installDirectory, UpdateTransactionRecord& record, UpdateTransactionPhase phase) {
    record.phase = phase;
    return WriteUpdateTransaction(installDirectory, record);
}

// The armed task runs when no monitor is left to start the service after the update (it crashed, or
// the machine lost power); a service that ended in the moments between the hand-off and the setup
// program's reading of the states would otherwise stay down until the next start of the system. So
// the task's recovery (not a rollback request) starts it whatever the record says.
bool RecoveryStartsAgentService(const UpdateTransactionRecord& record, bool rollback) {
    // Worked cases: rollback=true with protection_was_running=false gives false; rollback=false
    // gives true whatever the record says.
    return record.protection_was_running || !rollback;
}

}  // namespace

// Only the program version is filled here; the constructor supplies every callback left empty.
UpdateModeEnvironment SystemUpdateModeEnvironment(IUpdateTransactionOperations& operations) {
    UpdateModeEnvironment environment(operations);
    environment.programVersion = ProgramVersion();
    return environment;
}

// Each empty callback gets the real system function, so a test needs to inject only the ones it
// replaces. The default lock call uses AcquireUpdateTransactionLock's own wait, which the lock
// tests show failing with 170 after about fifteen seconds.
UpdateTransactionModes::UpdateTransactionModes(UpdateModeEnvironment environment) : env_(std::move(environment)) {
    if (!env_.isLocalSystem) env_.isLocalSystem = [] { return platform::SystemUserSessions().IsLocalSystem(); };
    if (!env_.isElevatedAdministrator) env_.isElevatedAdministrator = platform::IsElevatedAdministratorByToken;
    if (!env_.acquireLock) {
        env_.acquireLock = [](const std::string& installDirectory) {
            return AcquireUpdateTransactionLock(installDirectory);
        };
    }
    if (!env_.ownProgramPath) env_.ownProgramPath = GetOwnProgramPath;
    if (!env_.currentProcessId) env_.currentProcessId = platform::CurrentProcessId;
    if (!env_.listProcesses) env_.listProcesses = platform::ListProcesses;
}

// Running as LocalSystem is checked first; the elevated-administrator check runs only when that
// fails.
bool UpdateTransactionModes::IsUpdateCallerAuthorized() {
    return env_.isLocalSystem() || env_.isElevatedAdministrator();
}

// False for an empty path or when no product signer check is configured. Otherwise the file must
// open (Open returns 0) and the signer callback decides.
bool UpdateTransactionModes::HasProductSignature(const std::string& path) {
    if (path.empty() || !env_.checks.trust.productSigner) return false;
    platform::ProgramFile program;
    return program.Open(path) == 0 && env_.checks.trust.productSigner(program);
}

// Two places are accepted for a signed running program: exactly the installation's recovery
// program path, or a file directly in the updates folder whose name IsUpdateMonitorCopyName
// accepts. The same monitor copy name in any other folder is refused.
bool UpdateTransactionModes::IsTrustedRecoveryProgram(const std::string& installDirectory) {
    const std::string own = env_.ownProgramPath();
    if (own.empty() || !HasProductSignature(own)) return false;
    if (PathsEqual(own, RecoveryProgramPath(installDirectory))) return true;
    const std::string_view folder = PathFolder(own);
    return !folder.empty() && IsUpdateMonitorCopyName(PathFileName(own)) &&
           PathsEqual(std::string(folder), UpdatesDirectory(installDirectory));
}

// Holds only when the running program is the installation's own service program and carries the
// product signature.
bool UpdateTransactionModes::IsInstalledServiceProgramRunning(const std::string& installDirectory) {
    const std::string own = env_.ownProgramPath();
    return !own.empty() && PathsEqual(own, InstalledServiceProgram(installDirectory)) && HasProductSignature(own);
}

// Order is authorization, folder resolution, lock, program check and then the mode body. The lock
// object lives until RunMode returns, so the body runs while it is held. A lock not taken maps
// through LockFailureExitCode, 170 after a timeout. A failed program check returns the same
// kErrorInvalidParameter as a bad argument.
uint32_t UpdateTransactionModes::RunMode(std::string_view argument, ProgramCheck check,
                                         const std::function<uint32_t(const std::string&)>& mode) {
    if (!IsUpdateCallerAuthorized()) return kErrorAccessDenied;
    // The lock lies in the installation, so the argument is resolved first.
    std::string installDirectory;
    if (!ResolveInstallDirectory(argument, installDirectory)) return kErrorInvalidParameter;
    const UpdateTransactionLock lock = env_.acquireLock(installDirectory);
    if (!lock.held) return LockFailureExitCode(lock);
    if (check == ProgramCheck::RecoveryProgram && !IsTrustedRecoveryProgram(installDirectory)) {
        return kErrorInvalidParameter;
    }
    if (check == ProgramCheck::InstalledProgram && !IsInstalledServiceProgramRunning(installDirectory)) {
        return kErrorInvalidParameter;
    }
    return mode(installDirectory);
}

uint32_t UpdateTransactionModes::ArmUpdateTransaction(std::string_view argument, bool serviceWasRunning,
                                                      bool driverWasRunning) {
    // Read before the lock is waited for: a parent that ends meanwhile leaves the arm to whoever
    // adopts it, and that process is no owner.
    const ArmParent parent = FindParent();
    // The parent found before the lock wait is passed on; Arm checks again, after its slow steps,
    // that it is still the parent.
    return RunMode(argument, ProgramCheck::None, [&](const std::string& installDirectory) {
        return Arm(installDirectory, serviceWasRunning, driverWasRunning, parent);
    });
}

// False when the query fails, and also for any state other than running or stopped, such as a
// pending one. Example: running=true while the service is stopped gives false, and Arm returns
// kErrorInvalidState.
bool UpdateTransactionModes::ServiceStateMatches(const char* serviceName, bool running) {
    uint32_t state = 0;
    if (!env_.operations.QueryServiceState(serviceName, state, nullptr)) return false;
    return state == (running ? platform::kServiceRunning : platform::kServiceStopped);
}

// Cases: record existence unknown gives kErrorReadFault; a record that cannot be read, or an open
// record that is not an abandoned arm, gives kErrorBusy; a finished record or an abandoned arm is
// retired. With no record, a leftover transaction folder is removed after the task is made
// dormant; with no folder the result is 0.
uint32_t UpdateTransactionModes::ClearPreviousTransaction(const std::string& installDirectory) {
    IUpdateTransactionOperations& operations = env_.operations;
    const std::optional<bool> recordExists = platform::PathExists(TransactionRecordPath(installDirectory));
    if (!recordExists) return kErrorReadFault;
    if (*recordExists) {
        UpdateTransactionRecord record;
        if (!ReadUpdateTransaction(installDirectory, record)) return kErrorBusy;
        // Only an Armed record counts as abandoned. An Installing or Validating record whose owner
        // is gone still gives kErrorBusy and is left to recovery.
        const bool abandoned = record.phase == UpdateTransactionPhase::Armed &&
                               !operations.IsOwnerProcessAlive(record.owner_pid, record.owner_started_at_100ns);
        if (!IsFinished(record.phase) && !abandoned) return kErrorBusy;
        // Services recorded as running are started again only for an abandoned arm, not for a
        // finished record.
        return RetireTransaction(installDirectory, record, abandoned);
    }
    const std::optional<bool> directoryExists = platform::PathExists(TransactionDirectory(installDirectory));
    if (!directoryExists) return kErrorReadFault;
    if (!*directoryExists) return 0;
    if (!operations.EnsureDormantRecoveryTask(installDirectory)) return kErrorBusy;
    return RemoveTransactionDirectory(installDirectory, env_.clock) ? 0 : kErrorCannotMake;
}

// A finished record's clean-up, and an armed one's: dormant task, normal configuration and the
// transaction directory removed. An arm that never finished stopped nothing its owner would have
// started again: with `startRecordedServices` the services it found running run again first.
uint32_t UpdateTransactionModes::RetireTransaction(const std::string& installDirectory,
                                                   const UpdateTransactionRecord& record, bool startRecordedServices) {
    // Both steps must succeed before any service is started or the folder is removed; a failure
    // returns kErrorInstallFailure and leaves the folder in place.
    IUpdateTransactionOperations& operations = env_.operations;
    if (!operations.EnsureDormantRecoveryTask(installDirectory) ||
        !operations.ConfigureServiceForUpdate(installDirectory, false)) {
        return kErrorInstallFailure;
    }
    // The driver starts before the agent service. Either start failing returns
    // kErrorServiceNotActive and leaves the transaction folder on disk.
    if (startRecordedServices) {
        if (record.driver_was_running && operations.StartServiceAndWait(kDriverServiceName) != 0) {
            return kErrorServiceNotActive;
        }
        if (record.protection_was_running && operations.StartServiceAndWait(kAgentServiceName) != 0) {
            return kErrorServiceNotActive;
        }
    }
    return RemoveTransactionDirectory(installDirectory, env_.clock) ? 0 : kErrorCannotMake;
}

// Returns an empty ArmParent (id 0) when the process listing fails, this process is not listed, it
// has no parent, the parent is not listed, or the parent's creation time is unknown, zero or later
// than this process's own.
UpdateTransactionModes::ArmParent UpdateTransactionModes::FindParent() {
    std::vector<platform::ProcessEntry> processes;
    if (env_.listProcesses(processes) != 0) return {};
    const uint32_t self = env_.currentProcessId();
    const auto own = std::find_if(processes.begin(), processes.end(),
                                  [&](const platform::ProcessEntry& entry) { return entry.id == self; });
    if (own == processes.end() || own->parentId == 0) return {};
    const uint32_t parentId = own->parentId;
    const auto parent = std::find_if(processes.begin(), processes.end(),
                                     [&](const platform::ProcessEntry& entry) { return entry.id == parentId; });
    // A parent id that now names a process started after this one was reused: the real parent is gone.
    if (parent == processes.end() || !CreatedNoLaterThan(parent->creationTime, own->creationTime) ||
        *parent->creationTime == 0) {
        return {};
    }
    return {parentId, *parent->creationTime};
}

// Rejects id 0, kFirstProcessId and a zero creation time, then needs the same process alive and a
// fresh FindParent giving the same pair. Example: parent {1234, t} ended while the snapshot was
// taken, FindParent now gives {}, so the result is false and the arm is undone.
bool UpdateTransactionModes::IsOwner(const ArmParent& parent) {
    if (parent.id == 0 || parent.id == kFirstProcessId || parent.creationTime == 0) return false;
    if (!env_.operations.IsOwnerProcessAlive(parent.id, parent.creationTime)) return false;
    const ArmParent now = FindParent();
    return now.id == parent.id && now.creationTime == parent.creationTime;
}

// All three steps run even if an earlier one fails, so as much as possible is undone. The given
// exit code comes back only if all three succeeded; otherwise kErrorCannotMake.
uint32_t UpdateTransactionModes::UndoArm(const std::string& installDirectory, uint32_t exitCode) {
    const bool dormant = env_.operations.EnsureDormantRecoveryTask(installDirectory);
    const bool normal = env_.operations.ConfigureServiceForUpdate(installDirectory, false);
    const bool removed = RemoveTransactionDirectory(installDirectory, env_.clock);
    return dormant && normal && removed ? exitCode : kErrorCannotMake;
}

// Steps before the record is written undo themselves by removing the transaction folder only.
// After the record write, UndoArm also returns the task to dormant and the service to its normal
// configuration.
uint32_t UpdateTransactionModes::Arm(const std::string& installDirectory, bool serviceWasRunning, bool driverWasRunning,
                                     const ArmParent& parent) {
    IUpdateTransactionOperations& operations = env_.operations;
    const std::string own = env_.ownProgramPath();
    if (!HasProductSignature(own) ||
        !VerifyInstalledServiceProgram(InstalledServiceProgram(installDirectory), env_.checks.trust)) {
        return kTrustSubjectNotTrusted;
    }
    if (!ServiceStateMatches(kAgentServiceName, serviceWasRunning) ||
        !ServiceStateMatches(kDriverServiceName, driverWasRunning)) {
        return kErrorInvalidState;
    }
    // A transaction that is still open blocks the arm; its error code is returned as it is.
    if (const uint32_t cleared = ClearPreviousTransaction(installDirectory); cleared != 0) return cleared;

    const std::string transactionDirectory = TransactionDirectory(installDirectory);
    // The folder is created owner-only and must then report Protected once restricted to the
    // service; any other status fails as kErrorAccessDenied.
    if (platform::CreateFolderWithParents(transactionDirectory, platform::FolderAccess::OwnerOnly) != 0 ||
        env_.fileProtection.RestrictFolderToService(transactionDirectory).status !=
            platform::FileProtectionStatus::Protected) {
        RemoveTransactionDirectory(installDirectory, env_.clock);
        return kErrorAccessDenied;
    }
    const std::string recoveryProgram = RecoveryProgramPath(installDirectory);
    // The copy is flushed and its signature checked on the copy itself, because the recovery task
    // is registered with that copy and not with the running program.
    if (platform::CopyFileReplacing(own, recoveryProgram) != 0 || !FlushFileDurably(recoveryProgram) ||
        !HasProductSignature(recoveryProgram)) {
        RemoveTransactionDirectory(installDirectory, env_.clock);
        return kTrustSubjectNotTrusted;
    }
    std::vector<SnapshotEntry> entries;
    if (!TakeRollbackSnapshot(installDirectory, entries, env_.checks) ||
        !WriteSnapshotManifest(installDirectory, entries)) {
        RemoveTransactionDirectory(installDirectory, env_.clock);
        return kErrorWriteFault;
    }

    // Ownership is checked here, after the snapshot and just before the record names the owner, so
    // a parent that ended during the arm is never recorded.
    if (!IsOwner(parent)) return UndoArm(installDirectory, kErrorWriteFault);
    UpdateTransactionRecord record = ArmedRecord(parent.id, parent.creationTime, env_.clock.UnixSeconds(),
                                                 env_.programVersion, serviceWasRunning, driverWasRunning);
    // The recovery copy's signature is checked again right before the task is registered with it.
    if (!WriteUpdateTransaction(installDirectory, record) || !HasProductSignature(recoveryProgram) ||
        !operations.RegisterRecoveryTask(recoveryProgram, installDirectory, true)) {
        return UndoArm(installDirectory, kErrorWriteFault);
    }
    if (!operations.ConfigureServiceForUpdate(installDirectory, true)) {
        return UndoArm(installDirectory, kErrorServiceCannotAcceptCtrl);
    }
    // Installing is written last. A stop before this leaves the phase Armed, which
    // ClearPreviousTransaction retires once the owner is gone and Recover retires instead of
    // restoring the snapshot.
    if (!WritePhase(installDirectory, record, UpdateTransactionPhase::Installing)) {
        return UndoArm(installDirectory, kErrorWriteFault);
    }
    return 0;
}

// Accepted only while the record is Installing. The installation tree is flushed before the driver
// file is verified; a failure of either gives kErrorRevisionMismatch.
uint32_t UpdateTransactionModes::ValidateUpdateDriver(std::string_view argument) {
    return RunMode(argument, ProgramCheck::RecoveryProgram, [&](const std::string& installDirectory) -> uint32_t {
        UpdateTransactionRecord record;
        if (!ReadUpdateTransaction(installDirectory, record) || record.phase != UpdateTransactionPhase::Installing) {
            return kErrorInvalidData;
        }
        const bool valid =
            FlushInstallTree(installDirectory) && env_.operations.VerifyInstalledDriverFile(installDirectory);
        return valid ? 0 : kErrorRevisionMismatch;
    });
}

uint32_t UpdateTransactionModes::ValidateUpdateTransaction(std::string_view argument) {
    return RunMode(argument, ProgramCheck::RecoveryProgram,
                   [&](const std::string& installDirectory) { return Validate(installDirectory); });
}

// Any open phase is accepted, so a second validation after a failed one can run. Committed is
// written before the task is made dormant; if that second step fails, the record already says
// Committed and kErrorWriteFault is returned.
uint32_t UpdateTransactionModes::Validate(const std::string& installDirectory) {
    IUpdateTransactionOperations& operations = env_.operations;
    UpdateTransactionRecord record;
    if (!ReadUpdateTransaction(installDirectory, record) || IsFinished(record.phase)) return kErrorInvalidData;
    if (!WritePhase(installDirectory, record, UpdateTransactionPhase::Validating)) return kErrorInstallFailure;
    // A service that never becomes healthy leaves the record validating and the task armed: the
    // recovery rolls the update back once the owner is gone or the deadline has passed.
    if (!operations.WaitForHealthyService(installDirectory, record) ||
        !operations.ConfigureServiceForUpdate(installDirectory, false)) {
        return kErrorInstallFailure;
    }
    if (!WritePhase(installDirectory, record, UpdateTransactionPhase::Committed) ||
        !operations.EnsureDormantRecoveryTask(installDirectory)) {
        return kErrorWriteFault;
    }
    return 0;
}

uint32_t UpdateTransactionModes::RecoverUpdateTransaction(std::string_view argument, bool rollback) {
    return RunMode(argument, ProgramCheck::RecoveryProgram,
                   [&](const std::string& installDirectory) { return Recover(installDirectory, rollback); });
}

// Returns 0 without acting when the owner is gone. Otherwise the owner's process tree is ended,
// identified by pid and creation time; failure gives kErrorProcessAborted and stops recovery
// before anything is restored.
uint32_t UpdateTransactionModes::EndOwner(const UpdateTransactionRecord& record, bool ownerAlive, bool rollback) {
    IUpdateTransactionOperations& operations = env_.operations;
    if (!ownerAlive) return 0;
    if (rollback) {
        // The setup program asking for its own rollback through a child keeps running.
        const uint32_t self = env_.currentProcessId();
        const std::vector<uint32_t> subtree =
            operations.CollectProcessSubtree(operations.BuildProcessTree(), record.owner_pid);
        // The owner itself calling for rollback is not spared by this test and is ended like any
        // other owner.
        if (self != record.owner_pid && std::find(subtree.begin(), subtree.end(), self) != subtree.end()) return 0;
    }
    const bool ended = operations.TerminateOwnerProcessTree(record.owner_pid, record.owner_started_at_100ns);
    return ended ? 0 : kErrorProcessAborted;
}

// An unreadable record gives kErrorFileNotFound only when the record path surely does not exist;
// an unknown or existing path gives kErrorInvalidData. An in-progress transaction is left alone
// unless rollback was asked for, and a finished one only has its task made dormant.
uint32_t UpdateTransactionModes::Recover(const std::string& installDirectory, bool rollback) {
    IUpdateTransactionOperations& operations = env_.operations;
    UpdateTransactionRecord record;
    if (!ReadUpdateTransaction(installDirectory, record)) {
        const std::optional<bool> exists = platform::PathExists(TransactionRecordPath(installDirectory));
        return !exists || *exists ? kErrorInvalidData : kErrorFileNotFound;
    }
    const bool ownerAlive = operations.IsOwnerProcessAlive(record.owner_pid, record.owner_started_at_100ns);
    const TransactionClass kind = ClassifyUpdateTransaction(record, env_.clock.UnixSeconds(), ownerAlive);
    if (kind == TransactionClass::InProgress && !rollback) return 0;
    if (kind == TransactionClass::Finished) {
        return operations.EnsureDormantRecoveryTask(installDirectory) ? 0 : kErrorWriteFault;
    }
    if (const uint32_t ended = EndOwner(record, ownerAlive, rollback); ended != 0) return ended;
    // The arm never finished, so the setup program changed nothing: its snapshot would only take back
    // what was written since (the configuration, the client credential, a pause).
    if (record.phase == UpdateTransactionPhase::Armed) {
        // Only the agent flag of a copy changes. With rollback=false it becomes true, so
        // retirement starts the agent service even if it was stopped at arming; the driver follows
        // its recorded flag.
        UpdateTransactionRecord retired = record;
        retired.protection_was_running = RecoveryStartsAgentService(record, rollback);
        return RetireTransaction(installDirectory, retired, true);
    }
    // The service must not be restarted by the service manager while its files are put back.
    if (!operations.ConfigureServiceForUpdate(installDirectory, true)) return kErrorServiceCannotAcceptCtrl;
    // A nonzero code from stopping the service program is returned as it is, before any desktop
    // program is ended or file restored.
    if (const uint32_t stopped = operations.StopServiceProgram(); stopped != 0) return stopped;
    if (!operations.TerminateDesktopPrograms(JoinUpdatePath(installDirectory, platform::kDesktopProgramFileName))) {
        return kErrorProcessAborted;
    }
    if (const uint32_t restored = Restore(installDirectory, record, rollback); restored != 0) return restored;
    // RolledBack is written only after the restore and the service starts have succeeded; until
    // then recovery can run again.
    if (!WritePhase(installDirectory, record, UpdateTransactionPhase::RolledBack) ||
        !operations.EnsureDormantRecoveryTask(installDirectory)) {
        return kErrorWriteFault;
    }
    // The staged setup program served this update only; a failed delete leaves a file that the next
    // update replaces.
    platform::RemoveFile(JoinUpdatePath(installDirectory, platform::kSetupProgramFileName));
    return 0;
}

// The manifest is read and the whole snapshot verified before anything is restored, then the
// normal service configuration comes back and the services start. A failed start returns the
// start's own code, unlike RetireTransaction's kErrorServiceNotActive.
uint32_t UpdateTransactionModes::Restore(const std::string& installDirectory, const UpdateTransactionRecord& record,
                                         bool rollback) {
    IUpdateTransactionOperations& operations = env_.operations;
    std::vector<SnapshotEntry> entries;
    // A failure leaves the record unfinished: the next recovery run starts again from the intact snapshot.
    if (!ReadSnapshotManifest(installDirectory, entries) ||
        !VerifyRollbackSnapshot(installDirectory, entries, env_.checks) ||
        !RestoreRollbackSnapshot(installDirectory, entries, env_.checks) ||
        !operations.ConfigureServiceForUpdate(installDirectory, false)) {
        return kErrorInstallFailure;
    }
    // The driver is never stopped by a rollback; it is started only when it ran at arming.
    if (record.driver_was_running) {
        if (const uint32_t started = operations.StartServiceAndWait(kDriverServiceName); started != 0) {
            return started;
        }
    }
    if (RecoveryStartsAgentService(record, rollback)) {
        if (const uint32_t started = operations.StartServiceAndWait(kAgentServiceName); started != 0) {
            return started;
        }
    }
    return 0;
}

uint32_t UpdateTransactionModes::EnsureDormantUpdateRecovery(std::string_view argument) {
    // Allowed only from the installed service program. The result is 0 when the task is dormant
    // and kErrorWriteFault otherwise.
    return RunMode(argument, ProgramCheck::InstalledProgram, [&](const std::string& installDirectory) -> uint32_t {
        return env_.operations.EnsureDormantRecoveryTask(installDirectory) ? 0 : kErrorWriteFault;
    });
}

uint32_t UpdateTransactionModes::RemoveUpdateRecovery(std::string_view argument) {
    return RunMode(argument, ProgramCheck::InstalledProgram, [&](const std::string& installDirectory) -> uint32_t {
        // The task is made dormant first; if that fails, removal is not tried.
        const bool removed =
            env_.operations.EnsureDormantRecoveryTask(installDirectory) && env_.operations.RemoveRecoveryTask();
        return removed ? 0 : kErrorWriteFault;
    });
}

// No authorization or lock is taken. Cases: a readable record is pending unless finished; a
// missing record path is not pending; a record that exists but cannot be read, or whose existence
// is unknown, counts as pending.
bool IsUpdateTransactionPending(std::string_view argument) {
    std::string installDirectory;
    if (!ResolveInstallDirectory(argument, installDirectory)) return false;
    UpdateTransactionRecord record;
    if (ReadUpdateTransaction(installDirectory, record)) return !IsFinished(record.phase);
    const std::optional<bool> exists = platform::PathExists(TransactionRecordPath(installDirectory));
    return !exists || *exists;
}

}  // namespace qvsky::service
