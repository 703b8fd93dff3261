// The machine's scheduled tasks: connect to the task scheduler, build a task definition step by
// step, register it in the root folder, read a registered definition back as a plain record, delete
// a task by name. Every call answers a 32-bit status as the Task Scheduler does (an HRESULT: 0
// success; kTaskNotFound, kTaskFileNotFound or kTaskPathNotFound for a task that does not exist).
//
// Windows: Task Scheduler 2.0 through COM. A connection initialises COM for the calling thread in the
// multithreaded model (a thread already initialised in the other model goes on as it is) and
// uninitialises only what it initialised, when it is destroyed; it creates the TaskScheduler object,
// connects it to the local machine with the caller's identity and opens the root folder "\".
// Linux: a task store in the state directory, run by the stand-in service manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvsky::platform {

// Statuses (HRESULTs) the callers tell apart.
inline constexpr uint32_t kTaskNotFound = 0x8004130F;      // SCHED_E_TASK_NOT_FOUND
inline constexpr uint32_t kTaskFileNotFound = 0x80070002;  // the Win32 error 2 as an HRESULT
inline constexpr uint32_t kTaskPathNotFound = 0x80070003;  // the Win32 error 3 as an HRESULT
inline constexpr uint32_t kTaskNotImplemented = 0x80004001;
inline constexpr uint32_t kTaskInvalidArgument = 0x80070057;
inline constexpr uint32_t kTaskFailed = 0x80004005;

// The task is absent: one of the three answers above.
constexpr bool IsTaskAbsentStatus(uint32_t status) {
    return status == kTaskNotFound || status == kTaskFileNotFound || status == kTaskPathNotFound;
}

// The values below are the Task Scheduler's own numbers.
enum class TaskTriggerKind : uint32_t {
    Other = 0xFFFFFFFF,  // any kind this system never creates (read back only)
    Registration = 7,
    Boot = 8,
    Logon = 9,
};

enum class TaskActionKind : uint32_t {
    Execute = 0,
    Other = 0xFFFFFFFF,  // read back only
};

enum class TaskInstancesPolicy : uint32_t {
    Parallel = 0,
    Queue = 1,
    IgnoreNew = 2,
    StopExisting = 3,
};

enum class TaskLogonType : uint32_t {
    None = 0,
    Password = 1,
    S4U = 2,
    InteractiveToken = 3,
    Group = 4,
    ServiceAccount = 5,
    InteractiveTokenOrPassword = 6,
};

enum class TaskRunLevel : uint32_t {
    Least = 0,
    Highest = 1,
};

struct TaskTrigger {
    TaskTriggerKind kind = TaskTriggerKind::Other;
    std::string delay;               // duration text such as "PT1M"; empty when none
    std::string repetitionInterval;  // empty when the trigger does not repeat
    bool stopAtDurationEnd = false;
};

struct TaskAction {
    TaskActionKind kind = TaskActionKind::Other;
    std::string path;  // the execute action's program, arguments and working directory
    std::string arguments;
    std::string workingDirectory;
};

// A task definition as plain values: what a definition was built with, and what is read back.
struct TaskDefinitionRecord {
    bool enabled = true;
    bool hidden = false;
    bool startWhenAvailable = false;
    bool disallowStartIfOnBatteries = true;
    bool stopIfGoingOnBatteries = true;
    TaskInstancesPolicy multipleInstances = TaskInstancesPolicy::IgnoreNew;
    std::string executionTimeLimit;  // duration text such as "PT30M"
    std::string userId;
    TaskLogonType logonType = TaskLogonType::None;
    TaskRunLevel runLevel = TaskRunLevel::Least;
    std::vector<TaskTrigger> triggers;
    std::vector<TaskAction> actions;
    std::string author;  // not read back (the record of a registered task leaves it empty)
};

// A new task definition, built call by call; every setter answers 0 or the failing status. The
// trigger setters address the trigger created last, the action setters the action created last
// (kTaskInvalidArgument when there is none).
class ITaskDefinition {
public:
    virtual ~ITaskDefinition() = default;

    // Settings.
    virtual uint32_t SetEnabled(bool enabled) = 0;
    virtual uint32_t SetHidden(bool hidden) = 0;
    virtual uint32_t SetStartWhenAvailable(bool start) = 0;
    virtual uint32_t SetDisallowStartIfOnBatteries(bool disallow) = 0;
    virtual uint32_t SetStopIfGoingOnBatteries(bool stop) = 0;
    virtual uint32_t SetMultipleInstances(TaskInstancesPolicy policy) = 0;
    virtual uint32_t SetExecutionTimeLimit(std::string_view duration) = 0;

    // Triggers (Registration or Boot).
    virtual uint32_t CreateTrigger(TaskTriggerKind kind) = 0;
    virtual uint32_t SetTriggerDelay(std::string_view duration) = 0;
    // A repetition without a duration: it has no end.
    virtual uint32_t SetTriggerRepetition(std::string_view interval, bool stopAtDurationEnd) = 0;

    // The execute action.
    virtual uint32_t CreateExecuteAction() = 0;
    virtual uint32_t SetActionPath(std::string_view path) = 0;
    virtual uint32_t SetActionArguments(std::string_view arguments) = 0;
    virtual uint32_t SetActionWorkingDirectory(std::string_view directory) = 0;

    // The principal.
    virtual uint32_t SetUserId(std::string_view userId) = 0;
    virtual uint32_t SetLogonType(TaskLogonType logonType) = 0;
    virtual uint32_t SetRunLevel(TaskRunLevel runLevel) = 0;

    // The registration information's author (reading the registration information and setting the
    // author answer one status).
    virtual uint32_t SetAuthor(std::string_view author) = 0;
};

// A definition that keeps what it is given as a record: the stand-in's and the fake's definition.
class RecordedTaskDefinition : public ITaskDefinition {
public:
    TaskDefinitionRecord record;

    uint32_t SetEnabled(bool enabled) override { return Keep(record.enabled, enabled); }
    uint32_t SetHidden(bool hidden) override { return Keep(record.hidden, hidden); }
    uint32_t SetStartWhenAvailable(bool start) override { return Keep(record.startWhenAvailable, start); }
    uint32_t SetDisallowStartIfOnBatteries(bool disallow) override {
        return Keep(record.disallowStartIfOnBatteries, disallow);
    }
    uint32_t SetStopIfGoingOnBatteries(bool stop) override { return Keep(record.stopIfGoingOnBatteries, stop); }
    uint32_t SetMultipleInstances(TaskInstancesPolicy policy) override {
        return Keep(record.multipleInstances, policy);
    }
    uint32_t SetExecutionTimeLimit(std::string_view duration) override {
        return Keep(record.executionTimeLimit, std::string(duration));
    }

    uint32_t CreateTrigger(TaskTriggerKind kind) override {
        if (kind != TaskTriggerKind::Registration && kind != TaskTriggerKind::Boot) return kTaskInvalidArgument;
        TaskTrigger trigger;
        trigger.kind = kind;
        record.triggers.push_back(std::move(trigger));
        return 0;
    }
    uint32_t SetTriggerDelay(std::string_view duration) override {
        if (record.triggers.empty()) return kTaskInvalidArgument;
        return Keep(record.triggers.back().delay, std::string(duration));
    }
    uint32_t SetTriggerRepetition(std::string_view interval, bool stopAtDurationEnd) override {
        if (record.triggers.empty()) return kTaskInvalidArgument;
        record.triggers.back().repetitionInterval = std::string(interval);
        record.triggers.back().stopAtDurationEnd = stopAtDurationEnd;
        return 0;
    }

    uint32_t CreateExecuteAction() override {
        TaskAction action;
        action.kind = TaskActionKind::Execute;
        record.actions.push_back(std::move(action));
        return 0;
    }
    uint32_t SetActionPath(std::string_view path) override {
        if (record.actions.empty()) return kTaskInvalidArgument;
        return Keep(record.actions.back().path, std::string(path));
    }
    uint32_t SetActionArguments(std::string_view arguments) override {
        if (record.actions.empty()) return kTaskInvalidArgument;
        return Keep(record.actions.back().arguments, std::string(arguments));
    }
    uint32_t SetActionWorkingDirectory(std::string_view directory) override {
        if (record.actions.empty()) return kTaskInvalidArgument;
        return Keep(record.actions.back().workingDirectory, std::string(directory));
    }

    uint32_t SetUserId(std::string_view userId) override { return Keep(record.userId, std::string(userId)); }
    uint32_t SetLogonType(TaskLogonType logonType) override { return Keep(record.logonType, logonType); }
    uint32_t SetRunLevel(TaskRunLevel runLevel) override { return Keep(record.runLevel, runLevel); }

    uint32_t SetAuthor(std::string_view author) override { return Keep(record.author, std::string(author)); }

private:
    template <typename T>
    static uint32_t Keep(T& field, T value) {
        field = std::move(value);
        return 0;
    }
};

// One operation's connection to the task scheduler, connected and with its root folder open before
// the task calls are made. Destroying it releases everything it holds; the definitions it made must
// be gone before it.
class ITaskConnection {
public:
    virtual ~ITaskConnection() = default;

    virtual uint32_t OpenRootFolder() = 0;

    virtual uint32_t NewTask(std::unique_ptr<ITaskDefinition>& definition) = 0;

    // Registers `definition` in the root folder under `name`, creating or replacing the task, for
    // `userId` without a password with the logon type and no security descriptor; 0 only when the
    // registered task was returned.
    virtual uint32_t RegisterTask(std::string_view name, ITaskDefinition& definition, std::string_view userId,
                                  TaskLogonType logonType) = 0;

    // Asks the root folder for the task: 0 when it is registered.
    virtual uint32_t FindTask(std::string_view name) = 0;

    // The registered task's definition (without its author); any property that cannot be read fails
    // the call.
    virtual uint32_t GetTask(std::string_view name, TaskDefinitionRecord& definition) = 0;

    virtual uint32_t DeleteTask(std::string_view name) = 0;
};

class ITaskScheduler {
public:
    virtual ~ITaskScheduler() = default;

    // A connection to the local machine's task scheduler with the caller's identity; nothing, with
    // `status` set, when it cannot be made.
    virtual std::unique_ptr<ITaskConnection> Connect(uint32_t& status) = 0;
};

ITaskScheduler& SystemTaskScheduler();

}  // namespace qvsky::platform
