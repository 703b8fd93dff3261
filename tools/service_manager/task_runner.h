// The stand-in service manager's runner of scheduled tasks (the task store of
// platform/scheduled_tasks/task_store_linux.h), doing what the Task Scheduler does for the tasks this
// system registers: an enabled task with a boot trigger runs at the system's start (the manager's
// `boot`), a registration trigger runs it its delay after the registration and then at every
// repetition interval, and `run-task` runs an enabled task at once. A new instance is ignored while
// one runs, whatever the task's policy (the tasks here ask for that one), and an instance still running at the
// execution time limit is ended (its whole process group). A task runs its first execute action (the tasks here carry
// one) as root, as the manager runs, in the action's working directory.
//
// The store is read again on every turn of the runner's loop (four times a second), so that the
// tasks that programs register and remove are picked up whether the manager ran then or not. A run
// that fell due while the manager was not running is made up once at its start only for a task that
// asks to start when available.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scheduled_tasks/task_store_linux.h"

namespace qvsky::service_manager {

// The control request that runs a task at once: one field, the task's name; the reply's head is the
// HRESULT below or the task store's.
inline constexpr uint32_t kRunTaskRequest = 64;
inline constexpr uint32_t kTaskRunning = 0x00041301;   // SCHED_S_TASK_RUNNING: the new instance ignored
inline constexpr uint32_t kTaskDisabled = 0x80041326;  // SCHED_E_TASK_DISABLED
inline constexpr uint32_t kTaskNoAction = 0x80070057;
inline constexpr uint32_t kTaskShuttingDown = 0x8007045B;  // ERROR_SHUTDOWN_IN_PROGRESS as an HRESULT

class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner() { Stop(); }
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the loop; with `boot`, the enabled tasks with a boot trigger are run first (each after
    // its trigger's delay).
    void Start(bool boot);
    // Runs the enabled task `name` now: 0, kTaskRunning, kTaskDisabled, kTaskShuttingDown once the
    // runner stops, or the store's status.
    uint32_t RunNow(const std::string& name);
    // Ends the loop and every running instance; no instance starts after it.
    void Stop();

private:
    using Clock = std::chrono::system_clock;

    struct Schedule {
        std::string registration;  // the task's id and registration time the schedule counts from
        Clock::time_point next;
    };
    struct Instance {
        pid_t pid = 0;
        std::chrono::steady_clock::time_point deadline;
        bool ended = false;  // killed at its time limit; its end is still to be collected
    };

    void Loop();
    // The registration triggers' runs due now; updates the schedules.
    std::vector<platform::StoredTask> DueLocked(const std::vector<platform::StoredTask>& tasks, Clock::time_point now);
    uint32_t LaunchLocked(const platform::StoredTask& task, const char* why);
    void ReapLocked();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Schedule> schedules_;          // by task name and trigger index
    std::map<std::string, Clock::time_point> bootRuns_;  // by task name
    std::map<std::string, Instance> running_;
    Clock::time_point started_;
    bool stopping_ = false;
    std::thread loop_;
};

}  // namespace qvsky::service_manager
