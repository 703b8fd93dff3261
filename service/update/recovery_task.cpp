/*
 * Registers and removes a scheduled task, named by kRecoveryTaskName, that runs the service
 * program with the recovery option under the SYSTEM account. The task is either armed (enabled,
 * with registration and boot triggers) or dormant (disabled, no triggers). After each change, a
 * polling loop checks three places until they agree: the task file under the system directory, the
 * task cache registry keys, and the definition the scheduler returns. Between two such checks it
 * flushes the file, the registry key and the volume. Registration therefore runs
 * RegisterRecoveryTask, then WaitForRecoveryTaskRegistered, IsRecoveryTaskRegistered and
 * VerifyRecoveryTaskDefinition. Removal reads the task's cache Id before deleting.
 */
#include "service/update/recovery_task.h"

#include <chrono>
#include <memory>

#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/program_names/program_names.h"
#include "platform/win_error.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

using platform::ITaskConnection;
using platform::ITaskDefinition;
using platform::TaskDefinitionRecord;
using platform::TaskTriggerKind;

// The whole poll may take ten seconds, trying again every 50 ms.
constexpr std::chrono::milliseconds kVerifyTimeout{10'000};
constexpr std::chrono::milliseconds kRetryPause{50};
// Passed to Query as its size limit and checked again on the returned data.
constexpr uint32_t kMaxRegistryTextBytes = 512;
constexpr char kSystemUser[] = "SYSTEM";
constexpr char kSystemSid[] = "S-1-5-18";

// For example, branch "Tree" with the task name gives the key that holds the task's Id, and branch
// "Tasks" with that Id gives its cache entry.
std::string TaskCachePath(const std::string& branch, const std::string& name) {
    return std::string(kTaskCacheKeyPath) + "\\" + branch + "\\" + name;
}

std::string TreeKeyPath() { return TaskCachePath("Tree", kRecoveryTaskName); }

// Empty when the system directory is unknown; TaskFileState then reports the path as not found.
std::string TaskFilePath(const RecoveryTaskPlatform& system) {
    const std::string systemDirectory = system.systemDirectory();
    if (systemDirectory.empty()) return {};
    return JoinUpdatePath(JoinUpdatePath(systemDirectory, "Tasks"), kRecoveryTaskName);
}

// The program's folder; a root keeps its separator ("C:\").
std::string ParentDirectory(const std::string& path) {
    const size_t separator = path.find_last_of(std::string{platform::PathSeparator(), '/'});
    if (separator == std::string::npos) return {};
    std::string parent = path.substr(0, separator);
    if (parent.empty() || parent.back() == ':') parent = path.substr(0, separator + 1);
    return parent;
}

// Only A to Z are folded; every other byte must match exactly.
bool EqualsIgnoringAsciiCase(const std::string& first, const std::string& second) {
    if (first.size() != second.size()) return false;
    for (size_t i = 0; i < first.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(first[i]) != lower(second[i])) return false;
    }
    return true;
}

// Runs `attempt` until it succeeds or the time is up, pausing after every failed try.
bool RetryUntilTimeout(platform::IClock& clock, const std::function<bool()>& attempt) {
    const auto deadline = clock.Monotonic() + kVerifyTimeout;
    while (true) {
        if (attempt()) return true;
        if (clock.Monotonic() >= deadline) return false;
        clock.SleepFor(kRetryPause);
    }
}

// Steps run in list order, and the first non-zero status stops the run, so later steps are never
// called.
uint32_t FirstFailure(std::initializer_list<std::function<uint32_t()>> steps) {
    for (const auto& step : steps) {
        const uint32_t status = step();
        if (status != 0) return status;
    }
    return 0;
}

// The task file is there and is a file: 0, else its error (kErrorInvalidData for a folder).
uint32_t TaskFileState(const RecoveryTaskPlatform& system) {
    const std::string path = TaskFilePath(system);
    if (path.empty()) return platform::kErrorPathNotFound;
    uint32_t attributes = 0;
    const uint32_t error = platform::QueryAttributes(path, attributes);
    if (error != 0) return error;
    return (attributes & platform::kFileAttributeFolder) != 0 ? platform::kErrorInvalidData : 0;
}

}  // namespace

// The option, a space, then the folder in double quotes: an install folder C:\QV gives the option
// followed by "C:\QV" in quotes.
std::string RecoveryTaskArguments(const std::string& installDirectory) {
    return std::string(kRecoverUpdateTransactionOption) + " \"" + installDirectory + "\"";
}

// The armed and dormant tasks differ here only in being enabled. PT30M is an ISO 8601 duration of
// thirty minutes.
uint32_t ApplyRecoveryTaskSettings(ITaskDefinition& definition, bool armed) {
    return FirstFailure({
        [&] { return definition.SetEnabled(armed); },
        [&] { return definition.SetHidden(true); },
        [&] { return definition.SetStartWhenAvailable(true); },
        [&] { return definition.SetDisallowStartIfOnBatteries(false); },
        [&] { return definition.SetStopIfGoingOnBatteries(false); },
        [&] { return definition.SetMultipleInstances(platform::TaskInstancesPolicy::IgnoreNew); },
        [&] { return definition.SetExecutionTimeLimit("PT30M"); },
    });
}

// The delay and repetition calls sit between the two CreateTrigger calls, after the registration
// trigger is made and before the boot trigger. The result is a start one minute after
// registration, repeated every five minutes, plus a start at boot.
uint32_t AddRecoveryTaskTriggers(ITaskDefinition& definition) {
    // No duration is set: the repetition has no end.
    return FirstFailure({
        [&] { return definition.CreateTrigger(TaskTriggerKind::Registration); },
        [&] { return definition.SetTriggerDelay("PT1M"); },
        [&] { return definition.SetTriggerRepetition("PT5M", false); },
        [&] { return definition.CreateTrigger(TaskTriggerKind::Boot); },
    });
}

// The working directory is the program's own folder, in the form ParentDirectory gives, which
// VerifyRecoveryTaskDefinition compares against.
uint32_t SetRecoveryTaskAction(ITaskDefinition& definition, const std::string& programPath,
                               const std::string& installDirectory) {
    return FirstFailure({
        [&] { return definition.CreateExecuteAction(); },
        [&] { return definition.SetActionPath(programPath); },
        [&] { return definition.SetActionArguments(RecoveryTaskArguments(installDirectory)); },
        [&] { return definition.SetActionWorkingDirectory(ParentDirectory(programPath)); },
    });
}

// A dormant task gets no triggers. Any failing step returns false at once and leaves whatever the
// scheduler already holds. Success needs the registered state to be confirmed within the timeout.
bool RegisterRecoveryTask(const std::string& programPath, const std::string& installDirectory, bool armed,
                          const RecoveryTaskPlatform& system) {
    uint32_t status = 0;
    const std::unique_ptr<ITaskConnection> connection = system.scheduler.Connect(status);
    if (connection == nullptr || connection->OpenRootFolder() != 0) return false;
    {
        // Released before its connection.
        std::unique_ptr<ITaskDefinition> definition;
        if (connection->NewTask(definition) != 0) return false;
        if (ApplyRecoveryTaskSettings(*definition, armed) != 0) return false;
        if (armed && AddRecoveryTaskTriggers(*definition) != 0) return false;
        if (SetRecoveryTaskAction(*definition, programPath, installDirectory) != 0) return false;
        // The principal is SYSTEM as a service account at the highest run level, the same values
        // the verification demands.
        const uint32_t principal = FirstFailure({
            [&] { return definition->SetUserId(kSystemUser); },
            [&] { return definition->SetLogonType(platform::TaskLogonType::ServiceAccount); },
            [&] { return definition->SetRunLevel(platform::TaskRunLevel::Highest); },
        });
        if (principal != 0) return false;
        // The author is information only: a task without it is as good.
        (void)definition->SetAuthor(kRecoveryTaskAuthor);
        if (connection->RegisterTask(kRecoveryTaskName, *definition, kSystemUser,
                                     platform::TaskLogonType::ServiceAccount) != 0) {
            return false;
        }
    }
    // Registration alone proves nothing; the task counts only once the file, the cache keys and
    // the definition all match.
    return WaitForRecoveryTaskRegistered(*connection, programPath, installDirectory, armed, system);
}

// The program is trusted before any task is pointed at it. An untrusted or wrongly named file
// means no registration at all.
bool EnsureDormantRecoveryTask(const std::string& installDirectory, const RecoveryTaskPlatform& system,
                               const ServiceProgramTrust& trust) {
    const std::string program = JoinUpdatePath(installDirectory, platform::kServiceProgramFileName);
    if (!VerifyInstalledServiceProgram(program, trust)) return false;
    return RegisterRecoveryTask(program, installDirectory, false, system);
}

// Checks, flushes, then checks again, so success also holds after the flushes. Any failing link
// retries the whole chain.
bool WaitForRecoveryTaskRegistered(ITaskConnection& connection, const std::string& programPath,
                                   const std::string& installDirectory, bool armed,
                                   const RecoveryTaskPlatform& system) {
    return RetryUntilTimeout(system.clock, [&] {
        return IsRecoveryTaskRegistered(connection, programPath, installDirectory, armed, system) &&
               system.flushFile(TaskFilePath(system)) &&
               platform::FlushRegistryKey(system.registry, kTaskCacheKeyPath) &&
               system.flushVolume(system.systemDirectory()) &&
               IsRecoveryTaskRegistered(connection, programPath, installDirectory, armed, system);
    });
}

// The cache keys must match the mode. Armed needs Tasks\Id and Boot\Id and no Plain\Id. Dormant
// needs Tasks\Id and Plain\Id and no Boot\Id. Logon\Id must be absent in both.
bool IsRecoveryTaskRegistered(ITaskConnection& connection, const std::string& programPath,
                              const std::string& installDirectory, bool armed, const RecoveryTaskPlatform& system) {
    if (TaskFileState(system) != 0) return false;
    std::string id;
    if (ReadRegistryText(system.registry, TreeKeyPath(), "Id", id) != 0 || id.empty()) return false;
    if (!RegistryKeyExists(system.registry, TaskCachePath("Tasks", id))) return false;
    if (RegistryKeyExists(system.registry, TaskCachePath("Boot", id)) != armed) return false;
    if (RegistryKeyExists(system.registry, TaskCachePath("Logon", id))) return false;
    if (RegistryKeyExists(system.registry, TaskCachePath("Plain", id)) == armed) return false;
    return VerifyRecoveryTaskDefinition(connection, programPath, installDirectory, armed);
}

// The user may be stored as the name SYSTEM or its well-known SID, in any letter case. The battery
// settings are not among the fields compared.
bool VerifyRecoveryTaskDefinition(ITaskConnection& connection, const std::string& programPath,
                                  const std::string& installDirectory, bool armed) {
    TaskDefinitionRecord stored;
    if (connection.GetTask(kRecoveryTaskName, stored) != 0) return false;
    if (stored.enabled != armed || !stored.hidden || !stored.startWhenAvailable ||
        stored.multipleInstances != platform::TaskInstancesPolicy::IgnoreNew || stored.executionTimeLimit != "PT30M") {
        return false;
    }
    if (!EqualsIgnoringAsciiCase(stored.userId, kSystemUser) && !EqualsIgnoringAsciiCase(stored.userId, kSystemSid)) {
        return false;
    }
    if (stored.logonType != platform::TaskLogonType::ServiceAccount ||
        stored.runLevel != platform::TaskRunLevel::Highest) {
        return false;
    }
    // An armed task needs exactly two triggers, one of each kind, in either order; a dormant task
    // needs none.
    if (armed) {
        if (stored.triggers.size() != 2) return false;
        const auto has = [&](TaskTriggerKind kind) {
            return stored.triggers[0].kind == kind || stored.triggers[1].kind == kind;
        };
        if (!has(TaskTriggerKind::Registration) || !has(TaskTriggerKind::Boot)) return false;
    } else if (!stored.triggers.empty()) {
        return false;
    }
    // There must be exactly one action, an execute action whose path, arguments and working
    // directory match what SetRecoveryTaskAction wrote.
    if (stored.actions.size() != 1) return false;
    const platform::TaskAction& action = stored.actions.front();
    return action.kind == platform::TaskActionKind::Execute && PathsEqual(action.path, programPath) &&
           BstrEquals(action.arguments, RecoveryTaskArguments(installDirectory)) &&
           BstrPathEquals(action.workingDirectory, ParentDirectory(programPath));
}

// A missing Tree key leaves the Id empty, so only the Tree key, the file and the scheduler are
// waited on. A delete that reports the task absent counts as done, so removing an absent task can
// still succeed.
bool RemoveRecoveryTask(const RecoveryTaskPlatform& system) {
    uint32_t status = 0;
    const std::unique_ptr<ITaskConnection> connection = system.scheduler.Connect(status);
    if (connection == nullptr || connection->OpenRootFolder() != 0) return false;
    // Read before the deletion removes it: the identifier names the task cache keys to wait for.
    std::string id;
    const uint32_t read = ReadRegistryText(system.registry, TreeKeyPath(), "Id", id);
    if (read == platform::kErrorFileNotFound) {
        id.clear();
    } else if (read != 0) {
        return false;
    }
    const uint32_t deleted = connection->DeleteTask(kRecoveryTaskName);
    if (deleted != 0 && !platform::IsTaskAbsentStatus(deleted)) return false;
    return WaitForRecoveryTaskRemoved(*connection, id, system);
}

// Unlike the registration wait, no file is flushed here, since the task file is expected to be
// gone.
bool WaitForRecoveryTaskRemoved(ITaskConnection& connection, const std::string& id,
                                const RecoveryTaskPlatform& system) {
    return RetryUntilTimeout(system.clock, [&] {
        return IsRecoveryTaskGone(connection, id, system) &&
               platform::FlushRegistryKey(system.registry, kTaskCacheKeyPath) &&
               system.flushVolume(system.systemDirectory()) && IsRecoveryTaskGone(connection, id, system);
    });
}

bool IsRecoveryTaskGone(ITaskConnection& connection, const std::string& id, const RecoveryTaskPlatform& system) {
    // Only "not found" proves the file absent; any other answer leaves it possibly there.
    const uint32_t file = TaskFileState(system);
    if (file != platform::kErrorFileNotFound && file != platform::kErrorPathNotFound) return false;
    if (!IsTaskCacheEntryGone(system.registry, id)) return false;
    return platform::IsTaskAbsentStatus(connection.FindTask(kRecoveryTaskName));
}

// With an empty Id only the Tree key is checked; otherwise every branch's entry for the Id must be
// gone too.
bool IsTaskCacheEntryGone(platform::IRegistry& registry, const std::string& id) {
    if (RegistryKeyExists(registry, TreeKeyPath())) return false;
    if (id.empty()) return true;
    for (const char* branch : {"Tasks", "Boot", "Logon", "Plain"}) {
        if (RegistryKeyExists(registry, TaskCachePath(branch, id))) return false;
    }
    return true;
}

// The text is cleared first, so every failure leaves it empty. Reads use the 64-bit view. Only a
// string value of 2 to 512 bytes that decodes is accepted; anything else gives kErrorInvalidData.
uint32_t ReadRegistryText(platform::IRegistry& registry, const std::string& keyPath, const std::string& valueName,
                          std::string& text) {
    text.clear();
    const platform::RegistryKeyResult opened =
        registry.OpenKey(keyPath, platform::kKeyQueryValue | platform::kKeyWow64View64);
    if (opened.error != 0) return opened.error;
    const platform::RegistryValue value = opened.key->Query(valueName, kMaxRegistryTextBytes);
    if (value.error != 0) return value.error;
    if (value.type != platform::kRegSz || value.data.size() < 2 || value.data.size() > kMaxRegistryTextBytes) {
        return platform::kErrorInvalidData;
    }
    const std::optional<std::string> decoded = platform::RegistryStringText(value.data);
    if (!decoded) return platform::kErrorInvalidData;
    text = *decoded;
    return 0;
}

// Any error opening the key, not only "not found", reads as absent.
bool RegistryKeyExists(platform::IRegistry& registry, const std::string& keyPath) {
    return registry.OpenKey(keyPath, platform::kKeyRead | platform::kKeyWow64View64).error == 0;
}

// An exact, case-sensitive comparison.
bool BstrEquals(const std::string& first, const std::string& second) { return first == second; }

// An empty value on either side never matches, not even another empty value.
bool BstrPathEquals(const std::string& first, const std::string& second) {
    return !first.empty() && !second.empty() && PathsEqual(first, second);
}

}  // namespace qvsky::service
