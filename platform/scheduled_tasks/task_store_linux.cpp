// The task store: task files in the stand-in system directory and the task cache in the registry
// document.
#include "platform/scheduled_tasks/task_store_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_document_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/system_dirs/system_dirs.h"

namespace qvsky::platform {
namespace {

using Json = nlohmann::json;

// The lock file and the temporary file both sit in the state directory, not in the task folder, so
// LoadTasks never comes across either of them as a task.
constexpr char kLockName[] = "tasks.lock";
constexpr char kTemporaryName[] = "task.new";

// Wraps a Win32 error number in the 0x8007 form the header lists and keeps 0 as success: error 2
// becomes 0x80070002, error 5 becomes 0x80070005.
uint32_t FromWin32(uint32_t error) { return error == 0 ? 0 : 0x80070000u | (error & 0xFFFF); }

// errno is first turned into a Windows error number for the given path and then wrapped, so every
// file failure leaves this store as an HRESULT.
uint32_t FromErrno(int error, const std::string& path) { return FromWin32(WindowsErrorFromErrno(error, path)); }

// One name in the root folder: no folder separators, nothing that cannot be a file name.
bool ValidTaskName(std::string_view name) {
    // The explicit length 4 keeps the NUL in the set: a view built from the literal alone would
    // stop at it, and a name holding a NUL would pass. Refusing separators, "." and ".." keeps
    // TaskFolder() + "/" + name a file directly inside the folder.
    return !name.empty() && name.size() <= 238 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\n\0", 4)) == std::string_view::npos;
}

// Tree is keyed by the task's name and the other lists by its identifier, so the "Id" read from
// Tree is what finds a task's other entries.
std::string TreeKey(std::string_view name) { return std::string(kTaskCacheKey) + "\\Tree\\" + std::string(name); }
std::string CacheKey(const char* list, const std::string& id) {
    return std::string(kTaskCacheKey) + "\\" + list + "\\" + id;
}

// getrandom can return fewer bytes than asked, so the loop goes on filling from where it stopped;
// a return of zero or less adds nothing and the loop asks again.
std::string NewTaskId() {
    uint8_t bytes[16] = {};
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got > 0) filled += static_cast<size_t>(got);
    }
    // 38 characters (two braces, 32 hex digits and four hyphens in groups of 8-4-4-4-12) plus the
    // terminating NUL.
    char text[39];
    std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool HasTrigger(const TaskDefinitionRecord& definition, TaskTriggerKind kind) {
    for (const TaskTrigger& trigger : definition.triggers) {
        if (trigger.kind == kind) return true;
    }
    return false;
}

// What the stand-in can run: readable durations and an execute action with a program.
bool Runnable(const TaskDefinitionRecord& definition) {
    // An empty duration counts as unset and passes; any other text must parse, so a trigger delay
    // of "PT1X" refuses the whole definition.
    const auto durationOk = [](const std::string& text) { return text.empty() || ParseTaskDuration(text); };
    if (!durationOk(definition.executionTimeLimit)) return false;
    for (const TaskTrigger& trigger : definition.triggers) {
        if (!durationOk(trigger.delay) || !durationOk(trigger.repetitionInterval)) return false;
    }
    // Actions of other kinds are passed over, but at least one execute action with a program path
    // is needed, so a definition with no actions is refused.
    for (const TaskAction& action : definition.actions) {
        if (action.kind == TaskActionKind::Execute && !action.path.empty()) return true;
    }
    return false;
}

// Enumerations are written as their numbers and the registration time as milliseconds since the
// epoch; FromJson reads back exactly these keys, so a key renamed here must be renamed there too.
Json ToJson(const StoredTask& task) {
    const TaskDefinitionRecord& d = task.definition;
    Json triggers = Json::array();
    for (const TaskTrigger& t : d.triggers) {
        triggers.push_back({{"kind", static_cast<uint32_t>(t.kind)},
                            {"delay", t.delay},
                            {"interval", t.repetitionInterval},
                            {"stopAtDurationEnd", t.stopAtDurationEnd}});
    }
    Json actions = Json::array();
    for (const TaskAction& a : d.actions) {
        actions.push_back({{"kind", static_cast<uint32_t>(a.kind)},
                           {"path", a.path},
                           {"arguments", a.arguments},
                           {"workingDirectory", a.workingDirectory}});
    }
    return {{"id", task.id},
            {"registeredUnixMs",
             std::chrono::duration_cast<std::chrono::milliseconds>(task.registered.time_since_epoch()).count()},
            {"author", d.author},
            {"enabled", d.enabled},
            {"hidden", d.hidden},
            {"startWhenAvailable", d.startWhenAvailable},
            {"disallowStartIfOnBatteries", d.disallowStartIfOnBatteries},
            {"stopIfGoingOnBatteries", d.stopIfGoingOnBatteries},
            {"multipleInstances", static_cast<uint32_t>(d.multipleInstances)},
            {"executionTimeLimit", d.executionTimeLimit},
            {"userId", d.userId},
            {"logonType", static_cast<uint32_t>(d.logonType)},
            {"runLevel", static_cast<uint32_t>(d.runLevel)},
            {"triggers", triggers},
            {"actions", actions}};
}

// A task file as written by StoreTask; nothing for any other text.
std::optional<StoredTask> FromJson(std::string_view name, const std::string& text) {
    // Parsing without exceptions gives a discarded value for malformed text; that value is not an
    // object, so it is refused here.
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // A missing key makes at() throw and a value of the wrong type makes get() throw; both are
    // Json exceptions, so such a file answers nothing rather than a partly filled task.
    try {
        StoredTask task;
        task.name = std::string(name);
        task.id = json.at("id").get<std::string>();
        task.registered = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(json.at("registeredUnixMs").get<int64_t>()));
        TaskDefinitionRecord& d = task.definition;
        d.author = json.at("author").get<std::string>();
        d.enabled = json.at("enabled").get<bool>();
        d.hidden = json.at("hidden").get<bool>();
        d.startWhenAvailable = json.at("startWhenAvailable").get<bool>();
        d.disallowStartIfOnBatteries = json.at("disallowStartIfOnBatteries").get<bool>();
        d.stopIfGoingOnBatteries = json.at("stopIfGoingOnBatteries").get<bool>();
        d.multipleInstances = static_cast<TaskInstancesPolicy>(json.at("multipleInstances").get<uint32_t>());
        d.executionTimeLimit = json.at("executionTimeLimit").get<std::string>();
        d.userId = json.at("userId").get<std::string>();
        d.logonType = static_cast<TaskLogonType>(json.at("logonType").get<uint32_t>());
        d.runLevel = static_cast<TaskRunLevel>(json.at("runLevel").get<uint32_t>());
        for (const Json& t : json.at("triggers")) {
            TaskTrigger trigger;
            trigger.kind = static_cast<TaskTriggerKind>(t.at("kind").get<uint32_t>());
            trigger.delay = t.at("delay").get<std::string>();
            trigger.repetitionInterval = t.at("interval").get<std::string>();
            trigger.stopAtDurationEnd = t.at("stopAtDurationEnd").get<bool>();
            d.triggers.push_back(std::move(trigger));
        }
        for (const Json& a : json.at("actions")) {
            TaskAction action;
            action.kind = static_cast<TaskActionKind>(a.at("kind").get<uint32_t>());
            action.path = a.at("path").get<std::string>();
            action.arguments = a.at("arguments").get<std::string>();
            action.workingDirectory = a.at("workingDirectory").get<std::string>();
            d.actions.push_back(std::move(action));
        }
        return task;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// fsync on the directory makes a rename or an unlink inside it durable, which the header's rule
// that every change is flushed before returning depends on.
bool SyncFolder(const std::string& folder) {
    const UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory && fsync(directory.get()) == 0;
}

// Written in the state directory (under the store's lock: every task name is a file name of the
// task folder), flushed and renamed over the task file, owner-only.
uint32_t WriteTaskFile(const std::string& path, const std::string& text) {
    const std::string temporary = StateDirectory() + "/" + kTemporaryName;
    // A temporary left by an earlier failed write is removed first, because O_EXCL below refuses a
    // file that already exists.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return FromErrno(errno, temporary);
    // With O_NOFOLLOW, a symbolic link at the temporary's name makes the open fail instead of
    // writing through the link.
    UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!fd) return FromErrno(errno, temporary);
    // The mode given to open is reduced by the umask, so fchmod sets owner read-write outright.
    // close takes the descriptor out of the UniqueFd, so it is not closed twice and its own error
    // is seen. rename replaces the task file whole, so a reader sees either the old text or the
    // new.
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is read before the cleanup unlink, which could overwrite it.
        const uint32_t error = FromErrno(errno, temporary);
        unlink(temporary.c_str());
        return error;
    }
    // The rename counts as on disk only once the task folder itself is synced.
    return SyncFolder(TaskFolder()) ? 0 : FromErrno(errno, path);
}

// The store's changes one at a time, across processes.
class StoreLock {
public:
    // Opened or created owner-only; the exclusive flock lasts as long as this object and is
    // released when fd_ closes with it.
    StoreLock() {
        const std::string path = StateDirectory() + "/" + kLockName;
        fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
        if (!fd_) {
            error_ = FromErrno(errno, path);
            return;
        }
        // A signal that interrupts the wait is not a failure, so EINTR waits again; any other
        // error is kept for Error(), and the object then holds no lock.
        while (flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = FromErrno(errno, path);
                return;
            }
        }
    }
    // 0 means the lock is held; callers check it before they change anything.
    uint32_t Error() const { return error_; }

private:
    UniqueFd fd_;
    uint32_t error_ = 0;
};

// The folder exists, is root's and only root may write it.
uint32_t EnsureTaskFolder() {
    const std::string folder = TaskFolder();
    std::error_code error;
    // The error from create_directories is not looked at: the lstat below reports whatever left
    // the folder missing.
    std::filesystem::create_directories(folder, error);
    struct stat status {};
    // lstat, not stat, so a symbolic link in place of the folder fails S_ISDIR and is refused.
    if (lstat(folder.c_str(), &status) != 0) return FromErrno(errno, folder);
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return kTaskAccessDenied;
    }
    return 0;
}

}  // namespace

std::optional<std::chrono::seconds> ParseTaskDuration(std::string_view text) {
    // "P" and one unit need at least three characters, so "P", "PT" and "P1" fail here.
    if (text.size() < 3 || text[0] != 'P') return std::nullopt;
    uint64_t total = 0;
    uint64_t number = 0;
    bool digits = false;
    bool time = false;
    bool any = false;
    int lastUnit = -1;  // each unit once, in order: D, then T, H, M, S
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            number = number * 10 + static_cast<uint64_t>(c - '0');
            // Each number is capped at 100,000,000, so number * 86400 and the running total stay
            // far inside 64 bits.
            if (number > 100'000'000) return std::nullopt;
            digits = true;
            continue;
        }
        int unit;
        uint64_t scale;
        // T is taken once, only before any time unit and never after pending digits, so "P1T" and
        // "PTT" fail.
        if (c == 'T' && !time && !digits) {
            time = true;
            continue;
        } else if (c == 'D' && !time) {
            unit = 0, scale = 86400;
        } else if (c == 'H' && time) {
            unit = 1, scale = 3600;
        } else if (c == 'M' && time) {
            unit = 2, scale = 60;
        } else if (c == 'S' && time) {
            unit = 3, scale = 1;
        } else {
            return std::nullopt;
        }
        // A unit needs digits before it and must follow the previous unit in order, so "PT1M1H"
        // and "PT1H1H" fail.
        if (!digits || unit <= lastUnit) return std::nullopt;
        total += number * scale;
        lastUnit = unit;
        number = 0;
        digits = false;
        any = true;
    }
    // Trailing digits ("PT5") and a T with no time unit after it ("P1DT") fail. For example,
    // "P1DT2H" gives 1 day = 86400, then T, then 2 hours adds 7200, for 93600 seconds.
    if (digits || !any || (time && lastUnit < 1)) return std::nullopt;
    return std::chrono::seconds(total);
}

std::string TaskFolder() {
    std::string system;
    SystemDirectory(system);
    return system + "/Tasks";
}

uint32_t StoreTask(std::string_view name, const TaskDefinitionRecord& definition) {
    // The cheap checks come before the lock, so a bad name, a caller other than root or an
    // unrunnable definition answers without touching the disk.
    if (!ValidTaskName(name)) return kTaskInvalidName;
    if (geteuid() != 0) return kTaskAccessDenied;
    if (!Runnable(definition)) return kTaskInvalidArgument;
    const StoreLock lock;
    if (const uint32_t error = lock.Error()) return error;
    if (const uint32_t error = EnsureTaskFolder()) return error;
    uint32_t fileError = 0;
    // The task file is written inside the registry edit, so the file and the cache change under
    // both the store's lock and the registry document's lock.
    const uint32_t error = EditRegistryDocument([&](IRegistryDocumentEdit& cache) -> uint32_t {
        StoredTask task;
        task.name = std::string(name);
        // An identifier already under Tree is reused, so registering a name again keeps its
        // identifier; a new one is made only for a name not yet indexed.
        task.id = cache.Text(TreeKey(name), "Id").value_or("");
        if (task.id.empty()) task.id = NewTaskId();
        task.registered = std::chrono::system_clock::now();
        task.definition = definition;
        fileError = WriteTaskFile(TaskFolder() + "/" + task.name, ToJson(task).dump(2) + "\n");
        if (fileError != 0) return fileError;
        // All four lists are cleared for this identifier before they are set again, so a task that
        // was disabled or lost its boot trigger leaves Boot.
        for (const char* list : {"Tasks", "Boot", "Logon", "Plain"}) cache.Remove(CacheKey(list, task.id));
        cache.Set(TreeKey(name), "Id", kRegSz, RegistryStringData(task.id));
        cache.Set(CacheKey("Tasks", task.id), "Path", kRegSz, RegistryStringData("\\" + task.name));
        // Boot is listed only for an enabled task and Plain only for a task without triggers;
        // Logon is cleared above but never created here.
        if (definition.enabled && HasTrigger(definition, TaskTriggerKind::Boot))
            cache.CreateKey(CacheKey("Boot", task.id));
        if (definition.triggers.empty()) cache.CreateKey(CacheKey("Plain", task.id));
        return 0;
    });
    // fileError is already an HRESULT and is answered as it stands; only the edit's own result
    // goes through FromWin32.
    return fileError != 0 ? fileError : FromWin32(error);
}

uint32_t LoadTask(std::string_view name, StoredTask& task) {
    // Reads without the store's lock or a root check; because WriteTaskFile replaces the file by
    // rename, a read that overlaps a store sees the old file or the new one.
    if (!ValidTaskName(name)) return kTaskInvalidName;
    const std::string path = TaskFolder() + "/" + std::string(name);
    std::string text;
    const uint32_t error = ReadProtectedStateFile(path, false, text);
    if (error != 0) return FromWin32(error);
    std::optional<StoredTask> read = FromJson(name, text);
    // Text that is not a task file as StoreTask writes it answers an invalid-data HRESULT.
    if (!read) return FromWin32(kErrorInvalidData);
    // `task` is assigned only on success, so on any error the caller's record is left unchanged.
    task = std::move(*read);
    return 0;
}

uint32_t RemoveTask(std::string_view name) {
    if (!ValidTaskName(name)) return kTaskInvalidName;
    if (geteuid() != 0) return kTaskAccessDenied;
    const StoreLock lock;
    if (const uint32_t error = lock.Error()) return error;
    const std::string path = TaskFolder() + "/" + std::string(name);
    uint32_t fileError = 0;
    const uint32_t error = EditRegistryDocument([&](IRegistryDocumentEdit& cache) -> uint32_t {
        // An absent file is tolerated only when Tree still names the task, so its leftover cache
        // entries are still removed; when there is neither a file nor an index entry, the unlink's
        // error is the answer.
        const bool indexed = cache.KeyExists(TreeKey(name));
        const std::string id = cache.Text(TreeKey(name), "Id").value_or("");
        if (unlink(path.c_str()) != 0) {
            if (errno != ENOENT || !indexed) {
                fileError = FromErrno(errno, path);
                return fileError;
            }
        } else if (!SyncFolder(TaskFolder())) {
            fileError = FromErrno(errno, path);
            return fileError;
        }
        cache.Remove(TreeKey(name));
        // With no identifier only the Tree key can go, since nothing in the other lists can be
        // found.
        if (!id.empty()) {
            for (const char* list : {"Tasks", "Boot", "Logon", "Plain"}) cache.Remove(CacheKey(list, id));
        }
        return 0;
    });
    return fileError != 0 ? fileError : FromWin32(error);
}

std::vector<StoredTask> LoadTasks() {
    std::vector<StoredTask> tasks;
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder gives an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(TaskFolder(), error)) {
        const std::string name = entry.path().filename().string();
        StoredTask task;
        // Entries that fail LoadTask (a name that is not a task name, a refused file, unparsable
        // text) are left out.
        if (LoadTask(name, task) == 0) tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace qvsky::platform
