// A task scheduler for tests: tasks held in memory by name, every call recorded in order with its
// arguments (as "SetEnabled(true)"), a chosen call made to fail with a chosen status, and hooks that
// let a test do what the system does beside a registration or a deletion (task file, task cache).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/scheduled_tasks/scheduled_tasks.h"

namespace qvsky::platform {

// Each connection and definition it hands out keeps a reference to it, so the scheduler must
// outlive them. All of its state is guarded by mutex_, and the hooks run outside that lock.
// std::mutex is not recursive, so a hook that calls Stored or Plant would otherwise deadlock.
class FakeTaskScheduler final : public ITaskScheduler {
public:
    // Called under no lock after a registration was stored, and after a task was deleted.
    std::function<void(const std::string& name, const TaskDefinitionRecord& definition)> onRegister;
    // Runs only after an erase actually removed the task, never when the call was made to fail or
    // the task was missing.
    std::function<void(const std::string& name)> onDelete;

    // The call named `call` (the text before its "(") answers `status` at its `occurrence`-th time
    // (1 the first), or every time when `occurrence` is 0.
    void FailCall(std::string call, uint32_t status, int occurrence = 0) {
        // Record checks failures in the order they were added, and the first match wins. For
        // example, FailCall("SetHidden", A, 2) followed by FailCall("SetHidden", B) makes the
        // second SetHidden answer A and every other SetHidden answer B.
        const std::lock_guard lock(mutex_);
        failures_.push_back({std::move(call), status, occurrence});
    }

    // Answers a copy, so a test can inspect it while other threads keep calling.
    std::vector<std::string> Calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // Only the text list is cleared: the per-name counts in seen_ keep running, so a failure tied
    // to an occurrence still counts the calls made before.
    void ClearCalls() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // The stored definition as registered (author included).
    std::optional<TaskDefinitionRecord> Stored(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        const auto found = tasks_.find(name);
        if (found == tasks_.end()) return std::nullopt;
        return found->second;
    }
    // Stores or changes a task as a user or another program would, without a call.
    void Plant(const std::string& name, TaskDefinitionRecord definition) {
        // Replaces any stored definition, is not recorded in Calls, counts toward no failure and
        // runs no hook.
        const std::lock_guard lock(mutex_);
        tasks_[name] = std::move(definition);
    }

    std::unique_ptr<ITaskConnection> Connect(uint32_t& status) override {
        // Connect is recorded and can be made to fail like any other call. On a failure the caller
        // gets no connection and reads the status instead.
        status = Record("Connect()");
        if (status != 0) return nullptr;
        return std::make_unique<Connection>(*this);
    }

private:
    struct Failure {
        std::string call;
        uint32_t status = 0;
        // 0 matches every call of that name. The counted occurrence starts at 1, so 0 can never
        // collide with a real count.
        int occurrence = 0;
    };

    static std::string Flag(bool value) { return value ? "true" : "false"; }
    // The value is cast through uint32_t so that enums are recorded by their number:
    // TaskLogonType::ServiceAccount appears as "5", and TaskTriggerKind::Boot as "8".
    static std::string Number(auto value) { return std::to_string(static_cast<uint32_t>(value)); }

    // Records the call and answers its status.
    uint32_t Record(std::string call) {
        const std::lock_guard lock(mutex_);
        // The name is the text before the first "(", or the whole text when there is none (find
        // answers npos). For example, "SetTriggerRepetition(PT5M, false)" gives
        // "SetTriggerRepetition".
        const std::string name = call.substr(0, call.find('('));
        // Every call is kept, including the ones about to answer a failure, so Calls shows exactly
        // what was attempted.
        calls_.push_back(std::move(call));
        // The count is raised before failures are checked, so occurrence 1 is the first call. The
        // count is shared by every connection and definition of this scheduler.
        const int seen = ++seen_[name];
        for (const Failure& failure : failures_) {
            if (failure.call == name && (failure.occurrence == 0 || failure.occurrence == seen)) return failure.status;
        }
        return 0;
    }

    // Each setter records its call first. On a failure the record field is left untouched.
    // Otherwise it delegates to RecordedTaskDefinition, which may still answer
    // kTaskInvalidArgument (a trigger or action setter with nothing created yet) after the call
    // was recorded.
    class Definition final : public RecordedTaskDefinition {
    public:
        explicit Definition(FakeTaskScheduler& scheduler) : scheduler_(scheduler) {}

        uint32_t SetEnabled(bool v) override {
            return Or("SetEnabled(" + Flag(v) + ")", [&] { return RecordedTaskDefinition::SetEnabled(v); });
        }
        uint32_t SetHidden(bool v) override {
            return Or("SetHidden(" + Flag(v) + ")", [&] { return RecordedTaskDefinition::SetHidden(v); });
        }
        uint32_t SetStartWhenAvailable(bool v) override {
            return Or("SetStartWhenAvailable(" + Flag(v) + ")",
                      [&] { return RecordedTaskDefinition::SetStartWhenAvailable(v); });
        }
        uint32_t SetDisallowStartIfOnBatteries(bool v) override {
            return Or("SetDisallowStartIfOnBatteries(" + Flag(v) + ")",
                      [&] { return RecordedTaskDefinition::SetDisallowStartIfOnBatteries(v); });
        }
        uint32_t SetStopIfGoingOnBatteries(bool v) override {
            return Or("SetStopIfGoingOnBatteries(" + Flag(v) + ")",
                      [&] { return RecordedTaskDefinition::SetStopIfGoingOnBatteries(v); });
        }
        uint32_t SetMultipleInstances(TaskInstancesPolicy v) override {
            return Or("SetMultipleInstances(" + Number(v) + ")",
                      [&] { return RecordedTaskDefinition::SetMultipleInstances(v); });
        }
        uint32_t SetExecutionTimeLimit(std::string_view v) override {
            return Or("SetExecutionTimeLimit(" + std::string(v) + ")",
                      [&] { return RecordedTaskDefinition::SetExecutionTimeLimit(v); });
        }
        uint32_t CreateTrigger(TaskTriggerKind v) override {
            // For example, a Registration trigger is recorded as "CreateTrigger(7)".
            return Or("CreateTrigger(" + Number(v) + ")", [&] { return RecordedTaskDefinition::CreateTrigger(v); });
        }
        uint32_t SetTriggerDelay(std::string_view v) override {
            return Or("SetTriggerDelay(" + std::string(v) + ")",
                      [&] { return RecordedTaskDefinition::SetTriggerDelay(v); });
        }
        uint32_t SetTriggerRepetition(std::string_view v, bool stop) override {
            // Both arguments appear in the text, for example "SetTriggerRepetition(PT5M, false)",
            // but the failure name is still "SetTriggerRepetition".
            return Or("SetTriggerRepetition(" + std::string(v) + ", " + Flag(stop) + ")",
                      [&] { return RecordedTaskDefinition::SetTriggerRepetition(v, stop); });
        }
        uint32_t CreateExecuteAction() override {
            return Or("CreateExecuteAction()", [&] { return RecordedTaskDefinition::CreateExecuteAction(); });
        }
        uint32_t SetActionPath(std::string_view v) override {
            return Or("SetActionPath(" + std::string(v) + ")",
                      [&] { return RecordedTaskDefinition::SetActionPath(v); });
        }
        uint32_t SetActionArguments(std::string_view v) override {
            return Or("SetActionArguments(" + std::string(v) + ")",
                      [&] { return RecordedTaskDefinition::SetActionArguments(v); });
        }
        uint32_t SetActionWorkingDirectory(std::string_view v) override {
            return Or("SetActionWorkingDirectory(" + std::string(v) + ")",
                      [&] { return RecordedTaskDefinition::SetActionWorkingDirectory(v); });
        }
        uint32_t SetUserId(std::string_view v) override {
            return Or("SetUserId(" + std::string(v) + ")", [&] { return RecordedTaskDefinition::SetUserId(v); });
        }
        uint32_t SetLogonType(TaskLogonType v) override {
            return Or("SetLogonType(" + Number(v) + ")", [&] { return RecordedTaskDefinition::SetLogonType(v); });
        }
        uint32_t SetRunLevel(TaskRunLevel v) override {
            return Or("SetRunLevel(" + Number(v) + ")", [&] { return RecordedTaskDefinition::SetRunLevel(v); });
        }
        uint32_t SetAuthor(std::string_view v) override {
            return Or("SetAuthor(" + std::string(v) + ")", [&] { return RecordedTaskDefinition::SetAuthor(v); });
        }

    private:
        // apply runs only when the recorded status is 0. It captures the setter's arguments by
        // reference, which is sound because it runs before the setter returns.
        uint32_t Or(std::string call, const std::function<uint32_t()>& apply) {
            const uint32_t status = scheduler_.Record(std::move(call));
            return status != 0 ? status : apply();
        }

        FakeTaskScheduler& scheduler_;
    };

    class Connection final : public ITaskConnection {
    public:
        explicit Connection(FakeTaskScheduler& scheduler) : scheduler_(scheduler) {}

        // Holds no state: the other calls work whether or not it was called first.
        uint32_t OpenRootFolder() override { return scheduler_.Record("OpenRootFolder()"); }

        uint32_t NewTask(std::unique_ptr<ITaskDefinition>& definition) override {
            const uint32_t status = scheduler_.Record("NewTask()");
            // On a failure, `definition` is left as the caller passed it.
            if (status == 0) definition = std::make_unique<Definition>(scheduler_);
            return status;
        }

        uint32_t RegisterTask(std::string_view name, ITaskDefinition& definition, std::string_view userId,
                              TaskLogonType logonType) override {
            // userId and logonType go only into the call text. The stored record is the definition
            // exactly as it was built.
            const uint32_t status = scheduler_.Record("RegisterTask(" + std::string(name) + ", " + std::string(userId) +
                                                      ", " + Number(logonType) + ")");
            if (status != 0) return status;
            auto* recorded = dynamic_cast<RecordedTaskDefinition*>(&definition);
            // The call has already been recorded by this point, so a definition not made by a fake
            // or a store (not a RecordedTaskDefinition) shows up in Calls but answers
            // kTaskInvalidArgument.
            if (recorded == nullptr) return kTaskInvalidArgument;
            // A copy is taken, so later setter calls on the definition do not change the stored
            // task, and the hook sees exactly what was stored.
            TaskDefinitionRecord stored = recorded->record;
            {
                const std::lock_guard lock(scheduler_.mutex_);
                scheduler_.tasks_[std::string(name)] = stored;
            }
            // Called after the lock is released (see the class comment). Registering the same name
            // again replaces the task and calls the hook again.
            if (scheduler_.onRegister) scheduler_.onRegister(std::string(name), stored);
            return 0;
        }

        uint32_t FindTask(std::string_view name) override {
            const uint32_t status = scheduler_.Record("FindTask(" + std::string(name) + ")");
            if (status != 0) return status;
            // A missing task answers kTaskFileNotFound, which IsTaskAbsentStatus accepts.
            return scheduler_.Stored(std::string(name)) ? 0 : kTaskFileNotFound;
        }

        uint32_t GetTask(std::string_view name, TaskDefinitionRecord& definition) override {
            const uint32_t status = scheduler_.Record("GetTask(" + std::string(name) + ")");
            if (status != 0) return status;
            const auto stored = scheduler_.Stored(std::string(name));
            if (!stored) return kTaskFileNotFound;
            definition = *stored;
            // The author is cleared in the copy only; Stored still shows it.
            definition.author.clear();
            return 0;
        }

        uint32_t DeleteTask(std::string_view name) override {
            const uint32_t status = scheduler_.Record("DeleteTask(" + std::string(name) + ")");
            if (status != 0) return status;
            {
                const std::lock_guard lock(scheduler_.mutex_);
                // erase answers the number removed, so 0 means there was no task by that name. The
                // hook is then skipped.
                if (scheduler_.tasks_.erase(std::string(name)) == 0) return kTaskFileNotFound;
            }
            if (scheduler_.onDelete) scheduler_.onDelete(std::string(name));
            return 0;
        }

    private:
        FakeTaskScheduler& scheduler_;
    };

    // Mutable so that the const Calls and Stored can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, TaskDefinitionRecord> tasks_;
    std::vector<std::string> calls_;
    // Counts every call by name since construction, across all connections. ClearCalls does not
    // reset it.
    std::map<std::string, int> seen_;
    std::vector<Failure> failures_;
};

}  // namespace qvsky::platform
