// The scheduled tasks over the task store (task_store_linux.h). The calls work on the root-only
// store directly, under its lock, rather than through the stand-in service manager's socket: the
// tasks are registered, read and removed whether or not the manager runs (as the Task Scheduler's
// files and task cache outlive its service), and the manager picks every change up from the store.
// The manager runs every task as root, which is why only root may register one.
#include "platform/scheduled_tasks/scheduled_tasks.h"

#include "platform/scheduled_tasks/task_store_linux.h"

namespace qvsky::platform {
namespace {

class StoreConnection final : public ITaskConnection {
public:
    uint32_t OpenRootFolder() override { return 0; }

    uint32_t NewTask(std::unique_ptr<ITaskDefinition>& definition) override {
        definition = std::make_unique<RecordedTaskDefinition>();
        return 0;
    }

    // As on Windows, the user and logon type given to the registration become the principal's.
    uint32_t RegisterTask(std::string_view name, ITaskDefinition& definition, std::string_view userId,
                          TaskLogonType logonType) override {
        const auto* recorded = dynamic_cast<const RecordedTaskDefinition*>(&definition);
        if (recorded == nullptr) return kTaskInvalidArgument;
        TaskDefinitionRecord record = recorded->record;
        if (!userId.empty()) record.userId = std::string(userId);
        record.logonType = logonType;
        return StoreTask(name, record);
    }

    uint32_t FindTask(std::string_view name) override {
        StoredTask task;
        return LoadTask(name, task);
    }

    uint32_t GetTask(std::string_view name, TaskDefinitionRecord& definition) override {
        StoredTask task;
        if (const uint32_t status = LoadTask(name, task)) return status;
        definition = std::move(task.definition);
        definition.author.clear();
        return 0;
    }

    uint32_t DeleteTask(std::string_view name) override { return RemoveTask(name); }
};

class StoreScheduler final : public ITaskScheduler {
public:
    std::unique_ptr<ITaskConnection> Connect(uint32_t& status) override {
        status = 0;
        return std::make_unique<StoreConnection>();
    }
};

}  // namespace

ITaskScheduler& SystemTaskScheduler() {
    static StoreScheduler scheduler;
    return scheduler;
}

}  // namespace qvsky::platform
