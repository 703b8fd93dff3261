// The recovery task: a scheduled task that runs the recovery mode as SYSTEM while an update
// transaction is open, so that the transaction is finished even when the setup program is not there
// to finish it. Dormant it exists disabled and without triggers, running the installed service
// program; armed it is enabled, runs the recovery program one minute after its registration, every
// five minutes after that and at every system start.
//
// Every change is written, read back and verified, and the task file, the task cache key and the
// system volume are flushed before it counts as made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "platform/scheduled_tasks/scheduled_tasks.h"
#include "service/update/program_trust.h"

namespace qvsky::service {

inline constexpr char kRecoveryTaskName[] = "QV Skyrampart Update Recovery";
// The author named in the task's registration information: the maker.
inline constexpr char kRecoveryTaskAuthor[] = "Brindlecove";
inline constexpr char kRecoverUpdateTransactionOption[] = "--recover-update-transaction";

// Where the Task Scheduler indexes its tasks (HKEY_LOCAL_MACHINE, 64-bit view).
inline constexpr char kTaskCacheKeyPath[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache";

// What the task operations stand on.
struct RecoveryTaskPlatform {
    platform::ITaskScheduler& scheduler;
    platform::IRegistry& registry;
    platform::IClock& clock;
    // The system directory that holds the task files (its "Tasks" folder); empty when unknown.
    std::function<std::string()> systemDirectory;
    std::function<bool(const std::string&)> flushFile;
    std::function<bool(const std::string&)> flushVolume;
};

// The machine's own: the system's scheduler, registry and clock, the durable flushes.
RecoveryTaskPlatform SystemRecoveryTaskPlatform();

// Creates or replaces the task (dormant or armed) with `programPath` as its program; true only when
// the registration was verified.
bool RegisterRecoveryTask(const std::string& programPath, const std::string& installDirectory, bool armed,
                          const RecoveryTaskPlatform& system);
bool RegisterRecoveryTask(const std::string& programPath, const std::string& installDirectory, bool armed);

// The install directory's service program must be trusted; then the dormant task runs it.
bool EnsureDormantRecoveryTask(const std::string& installDirectory, const RecoveryTaskPlatform& system,
                               const ServiceProgramTrust& trust = {});
bool EnsureDormantRecoveryTask(const std::string& installDirectory);

// Deletes the task; true only when its absence was verified (also when it never existed).
bool RemoveRecoveryTask(const RecoveryTaskPlatform& system);
bool RemoveRecoveryTask();

// The steps of a registration, each answering 0 or the first failing status.
uint32_t ApplyRecoveryTaskSettings(platform::ITaskDefinition& definition, bool armed);
uint32_t AddRecoveryTaskTriggers(platform::ITaskDefinition& definition);
uint32_t SetRecoveryTaskAction(platform::ITaskDefinition& definition, const std::string& programPath,
                               const std::string& installDirectory);

// The action's arguments: the option, a space and the install directory in double quotes.
std::string RecoveryTaskArguments(const std::string& installDirectory);

// Up to 10,000 ms, 50 ms after each failed try: registered, flushed (task file, task cache key,
// system volume) and registered once more.
bool WaitForRecoveryTaskRegistered(platform::ITaskConnection& connection, const std::string& programPath,
                                   const std::string& installDirectory, bool armed, const RecoveryTaskPlatform& system);

// The task file, the task cache's entries for the form (Boot exactly when armed, Plain exactly when
// dormant, never Logon) and the definition read back.
bool IsRecoveryTaskRegistered(platform::ITaskConnection& connection, const std::string& programPath,
                              const std::string& installDirectory, bool armed, const RecoveryTaskPlatform& system);

// The registered definition is the one registered; the author and the trigger timings are not compared.
bool VerifyRecoveryTaskDefinition(platform::ITaskConnection& connection, const std::string& programPath,
                                  const std::string& installDirectory, bool armed);

// Up to 10,000 ms, 50 ms after each failed try: gone, the task cache key and the volume flushed, and
// gone once more.
bool WaitForRecoveryTaskRemoved(platform::ITaskConnection& connection, const std::string& id,
                                const RecoveryTaskPlatform& system);

// No task file, no task cache entry, and the root folder does not know the task.
bool IsRecoveryTaskGone(platform::ITaskConnection& connection, const std::string& id,
                        const RecoveryTaskPlatform& system);
// The Tree key does not open and, for a known identifier, none of its Tasks, Boot, Logon and Plain keys.
bool IsTaskCacheEntryGone(platform::IRegistry& registry, const std::string& id);

// A REG_SZ value of 2 to 512 bytes as text (64-bit view): 0, kErrorFileNotFound for a missing key or
// value, or another error number (kErrorInvalidData for another type or size).
uint32_t ReadRegistryText(platform::IRegistry& registry, const std::string& keyPath, const std::string& valueName,
                          std::string& text);
bool RegistryKeyExists(platform::IRegistry& registry, const std::string& keyPath);

// The Windows directory's "Sysnative" for a 32-bit process on 64-bit Windows (so that the 64-bit
// system directory is reached), else the system directory; empty when unknown.
std::string GetSystemDirectoryPath();

// Texts equal exactly; paths name the same existing file or folder.
bool BstrEquals(const std::string& first, const std::string& second);
bool BstrPathEquals(const std::string& first, const std::string& second);

}  // namespace qvsky::service
