// Linux only: the task store behind the scheduled-task stand-in, run by the stand-in service manager.
//
// Each task is kept as Windows keeps it: its definition as registered in a task file named by the
// task, in "Tasks" of the stand-in system directory, and an index standing for the task cache in the
// registry document, below "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Schedule\TaskCache": the
// key "Tree\NAME" with the task's identifier in "Id", the key "Tasks\ID", "Boot\ID" for an enabled
// task with a boot trigger and "Plain\ID" for a task without triggers. The store is root's: only
// root changes it, every change is flushed to disk before the call returns, and a task file that is
// not root's or that others may write is refused. Changes are serialised by a lock file in the state
// directory, and the task cache is written under the registry document's own lock.
//
// Every call answers an HRESULT as the Task Scheduler does: 0x80070002 for a task that does not
// exist, 0x8007007B for a name that cannot be a task's, 0x80070005 for a caller other than root or a
// refused file, 0x80070057 for a definition the stand-in cannot run (an unreadable duration, no
// execute action).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scheduled_tasks/scheduled_tasks.h"

namespace qvsky::platform {

inline constexpr char kTaskCacheKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache";
inline constexpr uint32_t kTaskInvalidName = 0x8007007B;
inline constexpr uint32_t kTaskAccessDenied = 0x80070005;

struct StoredTask {
    std::string name;
    std::string id;  // "{...}", kept while the task is registered again under its name
    // When the definition was last registered: a registration trigger counts its delay from there.
    std::chrono::system_clock::time_point registered;
    TaskDefinitionRecord definition;
};

// A duration text of the task definition ("PT1M", "P1DT2H", "PT30S"): days, hours, minutes and
// seconds; nothing for any other text.
std::optional<std::chrono::seconds> ParseTaskDuration(std::string_view text);

// The folder of the task files ("Tasks" in the stand-in system directory).
std::string TaskFolder();

// Creates or replaces the task `name` with `definition`.
uint32_t StoreTask(std::string_view name, const TaskDefinitionRecord& definition);
uint32_t LoadTask(std::string_view name, StoredTask& task);
uint32_t RemoveTask(std::string_view name);

// Every task the store holds and trusts, by name.
std::vector<StoredTask> LoadTasks();

}  // namespace qvsky::platform
