// The update transaction's command modes: the setup program arms the transaction before it changes
// the installation, validates the driver and the whole update afterwards and asks for a rollback
// when something went wrong; the armed recovery task finishes a transaction that nobody finished.
// Every mode answers a Windows error number, the exit code, and writes no log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/file_protection/file_protection.h"
#include "platform/process/process.h"
#include "service/update/rollback_snapshot.h"
#include "service/update/update_transaction_operations.h"
#include "service/update/update_transaction_store.h"

namespace qvsky::service {

// The time an armed transaction has before the recovery treats it as abandoned.
inline constexpr int64_t kUpdateTransactionDeadlineSeconds = 1200;

// What the modes see of the process they run in and of the machine, besides the operations.
struct UpdateModeEnvironment {
    explicit UpdateModeEnvironment(IUpdateTransactionOperations& machine,
                                   platform::IFileProtection& protection = platform::SystemFileProtection(),
                                   platform::IClock& time = platform::SystemClock())
        : operations(machine), fileProtection(protection), clock(time) {}

    IUpdateTransactionOperations& operations;
    platform::IFileProtection& fileProtection;
    platform::IClock& clock;
    std::function<bool()> isLocalSystem;            // the system's answer when empty
    std::function<bool()> isElevatedAdministrator;  // the system's answer when empty
    std::function<UpdateTransactionLock(const std::string& installDirectory)> acquireLock;
    std::function<std::string()> ownProgramPath;
    std::function<uint32_t()> currentProcessId;
    std::function<uint32_t(std::vector<platform::ProcessEntry>&)> listProcesses;
    // The version the arm mode records as expected: the running program's.
    std::string programVersion;
    // The product signature (its `trust.productSigner`) and the installed service program's checks.
    SnapshotChecks checks;
};

// The environment of the running program over the given operations.
UpdateModeEnvironment SystemUpdateModeEnvironment(IUpdateTransactionOperations& operations);

class UpdateTransactionModes {
public:
    explicit UpdateTransactionModes(UpdateModeEnvironment environment);

    // `argument` is the install directory as the command line gave it (UTF-8).
    uint32_t ArmUpdateTransaction(std::string_view argument, bool serviceWasRunning, bool driverWasRunning);
    uint32_t ValidateUpdateDriver(std::string_view argument);
    uint32_t ValidateUpdateTransaction(std::string_view argument);
    uint32_t RecoverUpdateTransaction(std::string_view argument, bool rollback);
    uint32_t EnsureDormantUpdateRecovery(std::string_view argument);
    uint32_t RemoveUpdateRecovery(std::string_view argument);

    // The caller is LocalSystem, or an elevated member of the Administrators group.
    bool IsUpdateCallerAuthorized();
    // The running program carries the product signature and is the recovery program of the
    // installation or one of its update-monitor copies.
    bool IsTrustedRecoveryProgram(const std::string& installDirectory);
    // The running program is the installation's service program and carries the product signature.
    bool IsInstalledServiceProgramRunning(const std::string& installDirectory);

private:
    enum class ProgramCheck { None, RecoveryProgram, InstalledProgram };

    // The process that started the arm mode, as found when the mode starts: its id and creation
    // time; both 0 when it is not known.
    struct ArmParent {
        uint32_t id = 0;
        uint64_t creationTime = 0;
    };

    // The caller check, the lock (held while `mode` runs), the install directory and the check of
    // the running program, then the mode with the resolved install directory.
    uint32_t RunMode(std::string_view argument, ProgramCheck check,
                     const std::function<uint32_t(const std::string& installDirectory)>& mode);

    uint32_t Arm(const std::string& installDirectory, bool serviceWasRunning, bool driverWasRunning,
                 const ArmParent& parent);
    uint32_t ClearPreviousTransaction(const std::string& installDirectory);
    uint32_t RetireTransaction(const std::string& installDirectory, const UpdateTransactionRecord& record,
                               bool startRecordedServices);
    uint32_t UndoArm(const std::string& installDirectory, uint32_t exitCode);
    uint32_t Validate(const std::string& installDirectory);
    uint32_t Recover(const std::string& installDirectory, bool rollback);
    uint32_t EndOwner(const UpdateTransactionRecord& record, bool ownerAlive, bool rollback);
    uint32_t Restore(const std::string& installDirectory, const UpdateTransactionRecord& record, bool rollback);

    bool HasProductSignature(const std::string& path);
    bool ServiceStateMatches(const char* serviceName, bool running);
    // The parent of the running process, when it was created no later than the running process.
    ArmParent FindParent();
    // The parent found at the start is the transaction's owner: it still runs, is still the parent
    // (not a process that adopted the arm after its parent ended) and is not the first process.
    bool IsOwner(const ArmParent& parent);

    UpdateModeEnvironment env_;
};

// A transaction is open in the installation: its record is readable and not finished, or is there
// but cannot be read. No lock, no caller check; false when the argument names no install directory.
bool IsUpdateTransactionPending(std::string_view argument);

}  // namespace qvsky::service
