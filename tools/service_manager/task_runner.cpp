// The scheduled tasks' runs: the loop over the task store, the instances and their time limits.
#include "tools/service_manager/task_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "platform/process/child_setup_linux.h"
#include "platform/service_host/service_host_protocol.h"
#include "tools/service_manager/command_line.h"
#include "tools/service_manager/service_manager.h"

extern char** environ;

namespace qvsky::service_manager {
namespace {

using platform::StoredTask;
using platform::TaskActionKind;
using platform::TaskTriggerKind;

constexpr auto kTurn = 250ms;

// An empty or unparseable duration counts as zero. For a trigger that means no delay or no
// repetition; for the execution time limit it means no deadline.
std::chrono::seconds DurationOf(const std::string& text) {
    return platform::ParseTaskDuration(text).value_or(std::chrono::seconds(0));
}

// This is the task's id followed by its registration time in clock ticks. A task stored again
// under the same name gets a new string, so DueLocked drops the old schedule and counts from the
// new registration.
std::string RegistrationOf(const StoredTask& task) {
    return task.id + "@" + std::to_string(task.registered.time_since_epoch().count());
}

}  // namespace

// Boot runs are keyed by task name and emplace keeps the first entry. A task with several boot
// triggers therefore runs once, after the delay of its first boot trigger.
void TaskRunner::Start(bool boot) {
    const std::lock_guard lock(mutex_);
    started_ = Clock::now();
    if (boot) {
        for (const StoredTask& task : platform::LoadTasks()) {
            if (!task.definition.enabled) continue;
            for (const auto& trigger : task.definition.triggers) {
                if (trigger.kind == TaskTriggerKind::Boot) {
                    bootRuns_.emplace(task.name, started_ + DurationOf(trigger.delay));
                }
            }
        }
    }
    // The loop's first lock waits until this function releases mutex_, so started_ and bootRuns_
    // are complete before the loop reads them.
    loop_ = std::thread([this] { Loop(); });
}

uint32_t TaskRunner::RunNow(const std::string& name) {
    StoredTask task;
    // A nonzero store status, such as a missing task, is returned as the reply unchanged.
    if (const uint32_t status = platform::LoadTask(name, task)) return status;
    if (!task.definition.enabled) return kTaskDisabled;
    const std::lock_guard lock(mutex_);
    return LaunchLocked(task, "on request");
}

void TaskRunner::Stop() {
    std::thread loop;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        // The thread is swapped out under the lock, so a later Stop, such as the destructor's,
        // finds nothing to join.
        loop.swap(loop_);
    }
    changed_.notify_all();
    // The join happens with mutex_ released, because Loop needs the lock to see stopping_ and
    // leave.
    if (loop.joinable()) loop.join();
    const std::lock_guard lock(mutex_);
    for (auto& [name, instance] : running_) {
        // A negative pid signals the whole process group the instance leads, so anything it
        // started ends too. The wait is blocking and retried on EINTR, so no zombie is left
        // behind.
        kill(-instance.pid, SIGKILL);
        while (waitpid(instance.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    running_.clear();
}

void TaskRunner::Loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The store is read with the lock released, so RunNow and Stop are not held up by file
        // reads.
        lock.unlock();
        const std::vector<StoredTask> tasks = platform::LoadTasks();
        lock.lock();
        const Clock::time_point now = Clock::now();
        for (const StoredTask& task : DueLocked(tasks, now)) LaunchLocked(task, "by its registration trigger");
        for (auto boot = bootRuns_.begin(); boot != bootRuns_.end();) {
            if (boot->second > now) {
                ++boot;
                continue;
            }
            for (const StoredTask& task : tasks) {
                if (task.name == boot->first && task.definition.enabled) LaunchLocked(task, "at the system's start");
            }
            // A boot run that falls due is dropped whether or not it launched, so it fires at most
            // once. A task removed or disabled since the start is skipped.
            boot = bootRuns_.erase(boot);
        }
        ReapLocked();
        // The predicate makes Stop's notify end the wait at once rather than after the turn.
        changed_.wait_for(lock, kTurn, [this] { return stopping_; });
    }
}

std::vector<StoredTask> TaskRunner::DueLocked(const std::vector<StoredTask>& tasks, Clock::time_point now) {
    std::vector<StoredTask> due;
    // schedules_ is rebuilt from the current tasks' registration triggers only, so the schedules
    // of removed or disabled tasks disappear.
    std::map<std::string, Schedule> kept;
    for (const StoredTask& task : tasks) {
        if (!task.definition.enabled) continue;
        const auto& triggers = task.definition.triggers;
        bool fire = false;
        for (size_t i = 0; i < triggers.size(); ++i) {
            if (triggers[i].kind != TaskTriggerKind::Registration) continue;
            const std::string key = task.name + "#" + std::to_string(i);
            Schedule schedule;
            const auto known = schedules_.find(key);
            if (known != schedules_.end() && known->second.registration == RegistrationOf(task)) {
                schedule = known->second;
            } else {
                schedule = {RegistrationOf(task), task.registered + DurationOf(triggers[i].delay)};
            }
            // Example: registered at T with delay PT1M and interval PT5M, checked at T+12m. next
            // is T+1m, which is due. With a 5 minute interval it advances to T+16m, so several
            // missed runs give one launch.
            if (schedule.next <= now) {
                // A run that fell due before the manager ran is made up only when the task asks for it.
                fire = fire || schedule.next >= started_ || task.definition.startWhenAvailable;
                const auto interval = DurationOf(triggers[i].repetitionInterval);
                if (interval.count() == 0) {
                    // Without an interval the trigger fires once and never again while this
                    // registration lasts.
                    schedule.next = Clock::time_point::max();
                } else {
                    while (schedule.next <= now) schedule.next += interval;
                }
            }
            kept[key] = schedule;
        }
        if (fire) due.push_back(task);
    }
    schedules_.swap(kept);
    return due;
}

uint32_t TaskRunner::LaunchLocked(const StoredTask& task, const char* why) {
    if (stopping_) return kTaskShuttingDown;
    // Collecting ended instances first keeps a finished run from blocking the new one.
    ReapLocked();
    if (running_.count(task.name) != 0) {
        Log("task " + task.name + " runs already: the instance " + why + " is ignored");
        return kTaskRunning;
    }
    const platform::TaskAction* action = nullptr;
    for (const auto& candidate : task.definition.actions) {
        if (candidate.kind == TaskActionKind::Execute) {
            action = &candidate;
            break;
        }
    }
    if (action == nullptr) return kTaskNoAction;

    // argv points into words, so words must outlive posix_spawn.
    std::vector<std::string> words = SplitCommandLine(action->arguments);
    words.insert(words.begin(), action->path);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The service programs' marker is not the task's.
    std::vector<std::string> environment;
    const size_t markerLength = std::strlen(platform::service_protocol::kControlSocketVariable);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // Each variable whose text begins with the marker's name is left out of the task's
        // environment.
        if (std::strncmp(*variable, platform::service_protocol::kControlSocketVariable, markerLength) != 0) {
            environment.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!action->workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, action->workingDirectory.c_str());
    }
    // A group of its own, so that its time limit ends what it started too; and a signal mask of its
    // own, since the manager blocks its stop signals.
    const platform::SpawnAttributes attributes(true);
    pid_t pid = 0;
    // argv[0] is the action's path as given, since posix_spawn does no PATH search.
    const int result = posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        Log("cannot run task " + task.name + ": " + std::strerror(result));
        // The spawn error becomes an HRESULT in the Win32 facility: ENOENT becomes file not found
        // and every other error becomes access denied.
        return 0x80070000u | (result == ENOENT ? platform::kErrorFileNotFound : platform::kErrorAccessDenied);
    }
    const auto limit = DurationOf(task.definition.executionTimeLimit);
    Instance instance;
    instance.pid = pid;
    instance.deadline =
        limit.count() == 0 ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + limit;
    // The deadline uses the steady clock, so changes to the wall clock neither hasten nor delay
    // the time limit.
    running_[task.name] = instance;
    Log("task " + task.name + " runs " + why + " as process " + std::to_string(pid));
    return 0;
}

void TaskRunner::ReapLocked() {
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = running_.begin(); entry != running_.end();) {
        Instance& instance = entry->second;
        int status = 0;
        const pid_t reaped = waitpid(instance.pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for. It is treated as an end; status
        // stays 0, so the code logged is 0.
        if (reaped == instance.pid || (reaped < 0 && errno == ECHILD)) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            Log("task " + entry->first + " ended with " + std::to_string(code));
            entry = running_.erase(entry);
            continue;
        }
        // ended keeps the kill from repeating on every turn. The entry stays until the end is
        // collected, so a new instance is still ignored until then.
        if (!instance.ended && now >= instance.deadline) {
            Log("task " + entry->first + " reached its time limit: ended");
            kill(-instance.pid, SIGKILL);
            instance.ended = true;
        }
        ++entry;
    }
}

}  // namespace qvsky::service_manager
