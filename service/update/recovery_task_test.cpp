// The recovery task's registration, verification and removal on a fake scheduler and registry, with
// a temporary folder standing for the system directory and the Task Scheduler's bookkeeping (task
// file, task cache keys) done beside each registration as the system does it.
#include "service/update/recovery_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/program_names/program_names.h"
#include "platform/registry/registry_fake.h"
#include "platform/scheduled_tasks/scheduled_tasks_fake.h"
#include "platform/testing/test_support.h"
#include "service/update/testing/install_tree.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

namespace fs = std::filesystem;
using platform::TaskDefinitionRecord;
using platform::TaskTriggerKind;
using namespace std::chrono_literals;

// Identifier the simulated bookkeeping files the task under; every branch key below the task cache
// ends in it, and it is planted as the Tree key's "Id" value so that removal can read it back.
constexpr char kId[] = "{6B1E3F0A-2C44-4D7B-9E51-0A3C7D2B8F11}";
// The Tree key named after the task, whose "Id" value links the task's name to its branch keys.
const std::string kTree = std::string(kTaskCacheKeyPath) + "\\Tree\\" + kRecoveryTaskName;
// Builds a branch key such as TaskCache\Boot\<kId>; the branches used here are Tasks, Boot, Logon
// and Plain.
std::string CacheKey(const std::string& branch) { return std::string(kTaskCacheKeyPath) + "\\" + branch + "\\" + kId; }

// Holds the fakes plus the knobs (visibleAt, fileFlushWorksAt, keepStaleEntries, lingeringBranch,
// keepTaskFile) that make the simulated Task Scheduler bookkeeping late, stale or incomplete.
class RecoveryTaskTest : public ::testing::Test {
protected:
    RecoveryTaskTest() {
        registry.keysMustExist = true;
        // The task cache root exists from the start; Publish plants the Tree and branch keys below
        // it.
        registry.PlantKey(kTaskCacheKeyPath);
        // Publish writes the task file here, so the folder has to exist before any registration.
        fs::create_directories(platform::test::PathFromUtf8(TasksFolder()));
        recoveryProgram = RecoveryProgramPath(install.Path());
        // The file must really exist: the verification cases below accept a differently spelled
        // path only when it names an existing file.
        install.Put(
            JoinUpdatePath(JoinUpdatePath(kUpdatesDirectoryName, "transaction"), platform::kRecoveryProgramFileName),
            "recovery program");
        servicePath = JoinUpdatePath(install.Path(), platform::kServiceProgramFileName);
        // A registration is held as pending and published at once, unless visibleAt lies ahead;
        // then a later Publish call shows it.
        scheduler.onRegister = [this](const std::string& name, const TaskDefinitionRecord& definition) {
            if (name != kRecoveryTaskName) return;
            pending = definition;
            Publish();
        };
        // Mirrors a deletion: the task file goes unless keepTaskFile is set, then the Tree key and
        // every branch except lingeringBranch. Tests also call it directly to reset state.
        scheduler.onDelete = [this](const std::string& name) {
            if (name != kRecoveryTaskName) return;
            std::error_code ignored;
            if (!keepTaskFile) fs::remove(platform::test::PathFromUtf8(TaskFile()), ignored);
            registry.RemoveKey(kTree);
            for (const char* branch : {"Tasks", "Boot", "Logon", "Plain"}) {
                // An empty lingeringBranch matches none of the four names, so every branch key is
                // removed.
                if (!(lingeringBranch == branch)) registry.RemoveKey(CacheKey(branch));
            }
        };
    }

    std::string TasksFolder() const { return systemDirectory.Utf8("Tasks"); }
    std::string TaskFile() const { return JoinUpdatePath(TasksFolder(), kRecoveryTaskName); }

    // What the Task Scheduler keeps beside a registered task, once it is visible.
    void Publish() {
        // With nothing pending, or before visibleAt on the virtual clock, nothing is written; the
        // pending definition waits for a later call.
        if (!pending || clock.Monotonic() < visibleAt) return;
        // Only the file's existence is checked; its content does not matter.
        std::ofstream(platform::test::PathFromUtf8(TaskFile()), std::ios::trunc) << "<Task/>";
        registry.Plant(kTree, "Id", platform::kRegSz, platform::RegistryStringData(kId));
        registry.PlantKey(CacheKey("Tasks"));
        bool boot = false;
        // Any Boot trigger files the task under Boot; the dormant form has no triggers, so it
        // lands under Plain.
        for (const auto& trigger : pending->triggers) boot = boot || trigger.kind == TaskTriggerKind::Boot;
        // keepStaleEntries leaves the other form's key in place, imitating a task cache that has
        // not caught up after a replacement.
        if (!keepStaleEntries) {
            registry.RemoveKey(CacheKey("Boot"));
            registry.RemoveKey(CacheKey("Plain"));
        }
        registry.PlantKey(CacheKey(boot ? "Boot" : "Plain"));
        // Cleared so that the same definition is not published twice.
        pending.reset();
    }

    // The platform used by the code under test, wired to the fakes.
    RecoveryTaskPlatform System() {
        return {
            .scheduler = scheduler,
            .registry = registry,
            .clock = clock,
            .systemDirectory =
                [this] {
                    // The bookkeeping appears only when the code asks for the system directory,
                    // which it does on each check. A registration delayed by visibleAt therefore
                    // shows up on the first check after that virtual time.
                    Publish();
                    return systemDirectory.Utf8();
                },
            .flushFile =
                [this](const std::string& path) {
                    flushedFiles.push_back(path);
                    // Records every attempt so that tests can count retries. Until
                    // fileFlushWorksAt the flush fails even though the file is there.
                    return fileFlushWorksAt <= clock.Monotonic() && FlushFileDurably(path);
                },
            .flushVolume =
                [this](const std::string& path) {
                    flushedVolumes.push_back(path);
                    // Volume flushes always succeed; only the path passed is recorded.
                    return true;
                },
        };
    }

    // Deletes the task with its file and task cache entries, as a start from nothing.
    void RemoveTaskQuietly() {
        uint32_t status = 0;
        // The deletion's status is ignored; a failed connection simply skips it.
        if (auto connection = scheduler.Connect(status)) (void)connection->DeleteTask(kRecoveryTaskName);
        // Called directly as well, so the task file and cache keys go even when the fake held no
        // task.
        scheduler.onDelete(kRecoveryTaskName);
        pending.reset();
    }

    // The dormant form runs the service program and the armed form runs the recovery program,
    // matching what each form is expected to run.
    bool Register(bool armed) {
        return RegisterRecoveryTask(armed ? recoveryProgram : servicePath, install.Path(), armed, System());
    }

    test::InstallTree install;
    platform::test::TempFolder systemDirectory;
    platform::FakeTaskScheduler scheduler;
    platform::FakeRegistry registry;
    platform::FakeClock clock;
    std::string recoveryProgram;
    std::string servicePath;
    // A registered definition whose bookkeeping has not yet been published.
    std::optional<TaskDefinitionRecord> pending;
    // Virtual times, absolute on the fixture's clock, which is never reset between loop cases.
    std::chrono::milliseconds visibleAt{0};
    std::chrono::milliseconds fileFlushWorksAt{0};
    bool keepStaleEntries = false;
    // A branch key the deletion hook leaves behind, for removal cases.
    std::string lingeringBranch;
    bool keepTaskFile = false;
    // Paths passed to flushFile, in call order.
    std::vector<std::string> flushedFiles;
    std::vector<std::string> flushedVolumes;
};

// The expected working directory is the program's parent folder.
std::string Parent(const std::string& path) {
    return platform::test::Utf8FromPath(platform::test::PathFromUtf8(path).parent_path());
}

// The exact call log the fake records for one successful registration: connection, new definition,
// settings, triggers (armed only), action, principal, author, registration and the read-backs.
std::vector<std::string> ExpectedRegistration(bool armed, const std::string& program, const std::string& install) {
    std::vector<std::string> calls = {
        "Connect()",
        "OpenRootFolder()",
        "NewTask()",
        armed ? "SetEnabled(true)" : "SetEnabled(false)",
        "SetHidden(true)",
        "SetStartWhenAvailable(true)",
        "SetDisallowStartIfOnBatteries(false)",
        "SetStopIfGoingOnBatteries(false)",
        "SetMultipleInstances(2)",
        "SetExecutionTimeLimit(PT30M)",
    };
    // Only the armed form gets triggers: a delayed and repeating trigger, then a second one. The
    // dormant form has none, so it never starts on its own.
    if (armed) {
        calls.insert(calls.end(), {"CreateTrigger(7)", "SetTriggerDelay(PT1M)", "SetTriggerRepetition(PT5M, false)",
                                   "CreateTrigger(8)"});
    }
    calls.insert(calls.end(), {
                                  "CreateExecuteAction()",
                                  "SetActionPath(" + program + ")",
                                  "SetActionArguments(--recover-update-transaction \"" + install + "\")",
                                  "SetActionWorkingDirectory(" + Parent(program) + ")",
                                  "SetUserId(SYSTEM)",
                                  "SetLogonType(5)",
                                  "SetRunLevel(1)",
                                  "SetAuthor(Brindlecove)",
                                  std::string("RegisterTask(") + kRecoveryTaskName + ", SYSTEM, 5)",
                                  // Verified before and after the flushes.
                                  std::string("GetTask(") + kRecoveryTaskName + ")",
                                  std::string("GetTask(") + kRecoveryTaskName + ")",
                              });
    return calls;
}

// Dormant and then armed on the same fixture, so the second registration replaces the first. Each
// must flush exactly one file (the task file) and one volume (the system directory), and the last
// key flushed must be the task cache root.
TEST_F(RecoveryTaskTest, BothFormsAreBuiltInOrderRegisteredFlushedAndVerified) {
    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "dormant");
        scheduler.ClearCalls();
        flushedFiles.clear();
        flushedVolumes.clear();
        const std::string program = armed ? recoveryProgram : servicePath;
        ASSERT_TRUE(Register(armed));
        EXPECT_EQ(scheduler.Calls(), ExpectedRegistration(armed, program, install.Path()));
        EXPECT_EQ(flushedFiles, std::vector<std::string>{TaskFile()});
        EXPECT_EQ(flushedVolumes, std::vector<std::string>{systemDirectory.Utf8()});
        EXPECT_EQ(registry.FlushedKeys().back(), kTaskCacheKeyPath);
        const auto stored = scheduler.Stored(kRecoveryTaskName);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->author, kRecoveryTaskAuthor);
        EXPECT_EQ(stored->triggers.size(), armed ? 2u : 0u);
    }
}

// A failing call ends the registration there, before the task is registered; only the author's
// failure is ignored.
TEST_F(RecoveryTaskTest, AFailedCallFailsTheRegistrationExceptTheAuthor) {
    // The armed log doubles as the list of calls to fail one at a time, each on a fresh scheduler.
    const std::vector<std::string> calls = ExpectedRegistration(true, recoveryProgram, install.Path());
    for (const std::string& call : calls) {
        // The call's name is the text before its argument list, e.g. "SetAuthor" from
        // "SetAuthor(Brindlecove)".
        const std::string name = call.substr(0, call.find('('));
        SCOPED_TRACE(call);
        platform::FakeTaskScheduler failing;
        // Shares the fixture's hook so that a registration that does succeed still gets its task
        // file and cache keys.
        failing.onRegister = scheduler.onRegister;
        failing.FailCall(name, platform::kTaskFailed);
        RecoveryTaskPlatform system = System();
        // Only the scheduler is swapped; the registry, clock, directory and flushes stay the
        // fixture's.
        RecoveryTaskPlatform withFailing{failing,          system.registry,   system.clock, system.systemDirectory,
                                         system.flushFile, system.flushVolume};
        const bool registered = RegisterRecoveryTask(recoveryProgram, install.Path(), true, withFailing);
        EXPECT_EQ(registered, name == "SetAuthor");
        const std::vector<std::string> made = failing.Calls();
        const bool reachedRegister = std::find_if(made.begin(), made.end(), [](const std::string& c) {
                                         return c.starts_with("RegisterTask(");
                                     }) != made.end();
        // RegisterTask is reached when the failure is the ignored author, RegisterTask itself, or
        // the later read-back; any earlier failure stops the steps before it.
        EXPECT_EQ(reachedRegister, name == "SetAuthor" || name == "RegisterTask" || name == "GetTask");
    }
}

// Replacing the armed form with the dormant one must re-file the task: Publish drops Boot and
// plants Plain.
TEST_F(RecoveryTaskTest, DormantOverArmedIsFoundUnderPlainNotBoot) {
    ASSERT_TRUE(Register(true));
    EXPECT_TRUE(RegistryKeyExists(registry, CacheKey("Boot")));
    ASSERT_TRUE(Register(false));
    const auto stored = scheduler.Stored(kRecoveryTaskName);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->enabled);
    EXPECT_TRUE(stored->triggers.empty());
    EXPECT_TRUE(RegistryKeyExists(registry, CacheKey("Plain")));
    EXPECT_FALSE(RegistryKeyExists(registry, CacheKey("Boot")));
}

// A task cache that still files the task under the other form is no verified registration.
TEST_F(RecoveryTaskTest, AStaleTaskCacheEntryOfTheOtherFormFailsAfterTenSeconds) {
    ASSERT_TRUE(Register(true));
    // From here Boot stays beside the new Plain entry, which the dormant check refuses.
    keepStaleEntries = true;
    const auto start = clock.Monotonic();
    EXPECT_FALSE(Register(false));
    // The check fails on every try, so the wait runs out its whole 10,000 ms of virtual time.
    EXPECT_GE(clock.Monotonic() - start, 10'000ms);
}

// The task cache files the task by its triggers: an entry of the wrong kind is no registration of the form.
TEST_F(RecoveryTaskTest, ATaskCacheEntryOfAnotherKindIsNoRegistration) {
    // Each case starts from nothing, confirms that a fresh registration verifies, then adds or
    // removes one branch key. Logon is refused for both forms, and each form needs Tasks plus its
    // own branch.
    struct Case {
        const char* name;
        bool armed;
        std::string extraBranch;
        std::string missingBranch;
    };
    for (const Case& c : std::vector<Case>{
             {"dormant, also under Boot", false, "Boot", ""},
             {"armed, also under Plain", true, "Plain", ""},
             {"armed, also under Logon", true, "Logon", ""},
             {"dormant, also under Logon", false, "Logon", ""},
             {"armed, not under Tasks", true, "", "Tasks"},
             {"armed, not under Boot", true, "", "Boot"},
             {"dormant, not under Plain", false, "", "Plain"},
         }) {
        SCOPED_TRACE(c.name);
        RemoveTaskQuietly();
        ASSERT_TRUE(Register(c.armed));
        uint32_t status = 0;
        const auto connection = scheduler.Connect(status);
        ASSERT_NE(connection, nullptr);
        const std::string program = c.armed ? recoveryProgram : servicePath;
        ASSERT_TRUE(IsRecoveryTaskRegistered(*connection, program, install.Path(), c.armed, System()));
        if (!c.extraBranch.empty()) registry.PlantKey(CacheKey(c.extraBranch));
        if (!c.missingBranch.empty()) registry.RemoveKey(CacheKey(c.missingBranch));
        EXPECT_FALSE(IsRecoveryTaskRegistered(*connection, program, install.Path(), c.armed, System()));
    }
}

// Each case plants a changed copy of the armed definition. The definition check alone and the full
// check must both give the case's answer.
TEST_F(RecoveryTaskTest, VerificationComparesWhatMattersAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(TaskDefinitionRecord&)> change;
        bool accepted;
    };
    const std::string otherFile = install.Path() + "/other.exe";
    install.Put("other.exe", "other");
    const std::vector<Case> cases = {
        {"as registered", [](TaskDefinitionRecord&) {}, true},
        {"action path changed", [&](TaskDefinitionRecord& d) { d.actions[0].path = otherFile; }, false},
        {"action path spelled otherwise, same file",
         [&](TaskDefinitionRecord& d) {
             // A "." segment and forward slashes name the same existing file, so path comparison
             // accepts it.
             d.actions[0].path =
                 JoinUpdatePath(JoinUpdatePath(install.Path(), "."),
                                "updates/transaction/" + std::string(platform::kRecoveryProgramFileName));
         },
         true},
        {"another user", [](TaskDefinitionRecord& d) { d.userId = "LOCAL SERVICE"; }, false},
        {"the system's SID", [](TaskDefinitionRecord& d) { d.userId = "S-1-5-18"; }, true},
        {"the system in lower case", [](TaskDefinitionRecord& d) { d.userId = "system"; }, true},
        {"a third trigger",
         [](TaskDefinitionRecord& d) {
             d.triggers.push_back(
                 {.kind = TaskTriggerKind::Logon, .delay = {}, .repetitionInterval = {}, .stopAtDurationEnd = false});
         },
         false},
        {"two registration triggers, no boot trigger",
         [](TaskDefinitionRecord& d) { d.triggers[1].kind = TaskTriggerKind::Registration; }, false},
        {"other trigger timings",
         [](TaskDefinitionRecord& d) {
             // Only the timings change; these are not compared, so the definition is still
             // accepted.
             d.triggers[0].delay = "PT9M";
             d.triggers[0].repetitionInterval = "PT1H";
         },
         true},
        {"another author", [](TaskDefinitionRecord& d) { d.author = "Someone"; }, true},
        {"disabled", [](TaskDefinitionRecord& d) { d.enabled = false; }, false},
        {"not hidden", [](TaskDefinitionRecord& d) { d.hidden = false; }, false},
        {"not started when available", [](TaskDefinitionRecord& d) { d.startWhenAvailable = false; }, false},
        {"instances in parallel",
         [](TaskDefinitionRecord& d) { d.multipleInstances = platform::TaskInstancesPolicy::Parallel; }, false},
        {"another time limit", [](TaskDefinitionRecord& d) { d.executionTimeLimit = "PT1H"; }, false},
        {"password logon", [](TaskDefinitionRecord& d) { d.logonType = platform::TaskLogonType::Password; }, false},
        {"least run level", [](TaskDefinitionRecord& d) { d.runLevel = platform::TaskRunLevel::Least; }, false},
        {"arguments without quotes",
         [&](TaskDefinitionRecord& d) { d.actions[0].arguments = "--recover-update-transaction " + install.Path(); },
         false},
        {"another working directory", [&](TaskDefinitionRecord& d) { d.actions[0].workingDirectory = install.Path(); },
         false},
        {"a second action", [](TaskDefinitionRecord& d) { d.actions.push_back(d.actions[0]); }, false},
        {"an action of another kind",
         [](TaskDefinitionRecord& d) { d.actions[0].kind = platform::TaskActionKind::Other; }, false},
    };
    ASSERT_TRUE(Register(true));
    // The baseline every case copies, as the scheduler stored it.
    const TaskDefinitionRecord registered = *scheduler.Stored(kRecoveryTaskName);
    uint32_t status = 0;
    const auto connection = scheduler.Connect(status);
    ASSERT_NE(connection, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskDefinitionRecord changed = registered;
        c.change(changed);
        // Replaces the stored definition directly, without the registration hook, so the cache
        // keys from the first registration stay as they are.
        scheduler.Plant(kRecoveryTaskName, changed);
        EXPECT_EQ(VerifyRecoveryTaskDefinition(*connection, recoveryProgram, install.Path(), true), c.accepted);
        EXPECT_EQ(IsRecoveryTaskRegistered(*connection, recoveryProgram, install.Path(), true, System()), c.accepted);
    }
}

// The scheduler's bookkeeping may show a registration late, and the task file may refuse its flush
// for a while: the registration is tried again until 10 s (virtual) have passed.
TEST_F(RecoveryTaskTest, RegistrationWaitsUpToTenSeconds) {
    // Registration is retried while the bookkeeping is late or the task file refuses its flush,
    // and gives up once 10 s of virtual time have passed.
    struct Case {
        const char* name;
        std::chrono::milliseconds visibleAt;
        std::chrono::milliseconds fileFlushWorksAt;
        bool registered;
    };
    for (const Case& c : std::vector<Case>{
             {"visible after 3 s", 3'000ms, 0ms, true},
             {"visible after 11 s", 11'000ms, 0ms, false},
             {"the task file flushes after 4 s", 0ms, 4'000ms, true},
             {"the task file never flushes", 0ms, 24h, false},
         }) {
        SCOPED_TRACE(c.name);
        RemoveTaskQuietly();
        const auto start = clock.Monotonic();
        // Offsets are added to the current virtual time, because earlier cases have already moved
        // the clock.
        visibleAt = start + c.visibleAt;
        fileFlushWorksAt = start + c.fileFlushWorksAt;
        flushedFiles.clear();
        EXPECT_EQ(Register(true), c.registered);
        const auto elapsed = clock.Monotonic() - start;
        if (c.registered) {
            // Worked through for "visible after 3 s": max(3,000, 0) = 3,000, and success comes on
            // the first try at or after 3,000 ms. With 50 ms between tries, it lands below 3,100
            // ms.
            EXPECT_GE(elapsed, std::max(c.visibleAt, c.fileFlushWorksAt));
            EXPECT_LT(elapsed, std::max(c.visibleAt, c.fileFlushWorksAt) + 100ms);
        } else {
            // A failure waits the full 10,000 ms, but no more than two 50 ms steps beyond it.
            EXPECT_GE(elapsed, 10'000ms);
            EXPECT_LT(elapsed, 10'100ms);
        }
        if (c.fileFlushWorksAt > 0ms) {
            // More than one flush attempt shows the flush was retried, not given up on at its
            // first refusal.
            EXPECT_GT(flushedFiles.size(), 1u);
        }
    }
}

// Removal must leave no task file, no task cache entry and no task at the scheduler. Answers that
// the task is already absent count as success, as does a task that never existed.
TEST_F(RecoveryTaskTest, RemovalEndsWithTheTaskGoneEverywhere) {
    struct Case {
        const char* name;
        bool registered;
        uint32_t deleteStatus;  // the deletion's forced answer, 0 for none
        std::string lingeringBranch;
        bool taskFileStays;
        bool schedulerKeepsTask;  // the task file and cache entries go, the scheduler still has the task
        bool removed;
    };
    for (const Case& c : std::vector<Case>{
             {"a dormant task", true, 0, "", false, false, true},
             {"no task at all", false, 0, "", false, false, true},
             {"deletion answers the task is not found", false, platform::kTaskNotFound, "", false, false, true},
             {"deletion answers the file is not found", false, platform::kTaskFileNotFound, "", false, false, true},
             {"deletion answers the path is not found", false, platform::kTaskPathNotFound, "", false, false, true},
             {"deletion is refused", true, 0x80070005, "", false, false, false},
             {"a task cache entry stays", true, 0, "Plain", false, false, false},
             {"the task file stays", true, 0, "", true, false, false},
             {"the scheduler still has the task", true, platform::kTaskNotFound, "", false, true, false},
         }) {
        SCOPED_TRACE(c.name);
        // A fresh scheduler per case keeps tasks stored by earlier cases out; the hooks are the
        // fixture's.
        platform::FakeTaskScheduler fresh;
        fresh.onRegister = scheduler.onRegister;
        fresh.onDelete = scheduler.onDelete;
        lingeringBranch = c.lingeringBranch;
        keepTaskFile = c.taskFileStays;
        RecoveryTaskPlatform base = System();
        RecoveryTaskPlatform system{fresh,          base.registry,   base.clock, base.systemDirectory,
                                    base.flushFile, base.flushVolume};
        if (c.registered) {
            ASSERT_TRUE(RegisterRecoveryTask(servicePath, install.Path(), false, system));
        }
        if (c.deleteStatus != 0) fresh.FailCall("DeleteTask", c.deleteStatus);
        // The hook clears the task file and cache keys, but the fresh scheduler still stores the
        // task. Its deletion is forced to answer "not found", so only the root folder lookup shows
        // the task is still there.
        if (c.schedulerKeepsTask) scheduler.onDelete(kRecoveryTaskName);
        const auto start = clock.Monotonic();
        EXPECT_EQ(RemoveRecoveryTask(system), c.removed);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(platform::test::PathFromUtf8(TaskFile())));
            EXPECT_TRUE(IsTaskCacheEntryGone(registry, kId));
            EXPECT_FALSE(fresh.Stored(kRecoveryTaskName));
        }
        // A refused deletion fails at once, without any 50 ms retry.
        if (!c.removed && c.deleteStatus == 0x80070005) {
            EXPECT_LT(clock.Monotonic() - start, 50ms);
        } else if (!c.removed) {
            // Every other failure is the removal wait running out.
            EXPECT_GE(clock.Monotonic() - start, 10'000ms);
        }
        // Clean for the next case.
        lingeringBranch.clear();
        keepTaskFile = false;
        // Clears whatever a lingering key or a kept task file left behind.
        scheduler.onDelete(kRecoveryTaskName);
    }
}

// Without the system directory the task file can be neither found nor shown gone.
TEST_F(RecoveryTaskTest, AnUnknownSystemDirectoryFailsRegistrationAndRemoval) {
    struct Case {
        const char* name;
        std::function<bool(const RecoveryTaskPlatform&)> operation;
    };
    for (const Case& c : std::vector<Case>{
             {"registration",
              [&](const RecoveryTaskPlatform& system) {
                  return RegisterRecoveryTask(servicePath, install.Path(), false, system);
              }},
             {"removal", [](const RecoveryTaskPlatform& system) { return RemoveRecoveryTask(system); }},
         }) {
        SCOPED_TRACE(c.name);
        RemoveTaskQuietly();
        RecoveryTaskPlatform base = System();
        // An empty system directory also skips Publish, so no task file is ever written.
        RecoveryTaskPlatform system{base.scheduler, base.registry,   base.clock, [] { return std::string(); },
                                    base.flushFile, base.flushVolume};
        EXPECT_FALSE(c.operation(system));
    }
}

// An identifier that cannot be read (other than absent) stops the removal before the deletion.
TEST_F(RecoveryTaskTest, AnUnreadableIdentifierStopsTheRemoval) {
    // A present but unreadable identifier (a number, not text) is treated differently from an
    // absent one: the removal stops before any deletion.
    registry.Plant(kTree, "Id", platform::kRegDword, {1, 0, 0, 0});
    EXPECT_FALSE(RemoveRecoveryTask(System()));
    for (const std::string& call : scheduler.Calls()) EXPECT_FALSE(call.starts_with("DeleteTask(")) << call;
}

TEST_F(RecoveryTaskTest, RegistryTextIsAStringOfTwoTo512Bytes) {
    struct Case {
        const char* name;
        bool present;
        uint32_t type;
        std::vector<uint8_t> data;
        uint32_t error;
        std::string text;
    };
    // 255 characters plus the terminator at two bytes each give 2 × 256 = 512 bytes, the largest
    // accepted.
    const std::vector<uint8_t> longest = platform::RegistryStringData(std::string(255, 'a'));  // 512 bytes
    // One character more gives 514 bytes, which this test expects to be answered with
    // kErrorMoreData.
    const std::vector<uint8_t> tooLong = platform::RegistryStringData(std::string(256, 'a'));  // 514 bytes
    for (const Case& c : std::vector<Case>{
             {"an identifier", true, platform::kRegSz, platform::RegistryStringData(kId), 0, kId},
             {"only the terminator", true, platform::kRegSz, {0, 0}, 0, ""},
             {"512 bytes", true, platform::kRegSz, longest, 0, std::string(255, 'a')},
             {"514 bytes", true, platform::kRegSz, tooLong, platform::kErrorMoreData, ""},
             {"one byte", true, platform::kRegSz, {0x41}, platform::kErrorInvalidData, ""},
             {"a number", true, platform::kRegDword, {1, 0, 0, 0}, platform::kErrorInvalidData, ""},
             {"absent", false, platform::kRegSz, {}, platform::kErrorFileNotFound, ""},
         }) {
        SCOPED_TRACE(c.name);
        registry.RemoveKey(kTree);
        if (c.present) registry.Plant(kTree, "Id", c.type, c.data);
        // The sentinel shows that the text is overwritten on every path, errors included; failures
        // leave it empty.
        std::string text = "left over";
        EXPECT_EQ(ReadRegistryText(registry, kTree, "Id", text), c.error);
        EXPECT_EQ(text, c.text);
    }
}

// The dormant task is registered only when the install's service program passes the trust check;
// otherwise the scheduler is never touched.
TEST_F(RecoveryTaskTest, EnsureDormantNeedsTheTrustedServiceProgram) {
    struct Case {
        const char* name;
        std::string serviceBytes;
        bool registered;
    };
    for (const Case& c : std::vector<Case>{
             {"the trusted program", test::kServiceProgramBytes, true},
             {"a changed program", "changed service program", false},
         }) {
        SCOPED_TRACE(c.name);
        install.Put(platform::kServiceProgramFileName, c.serviceBytes);
        scheduler.ClearCalls();
        // The trust data comes from the install tree, matching its original service program bytes.
        EXPECT_EQ(EnsureDormantRecoveryTask(install.Path(), System(), install.checks.trust), c.registered);
        if (c.registered) {
            const auto stored = scheduler.Stored(kRecoveryTaskName);
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->enabled);
            ASSERT_EQ(stored->actions.size(), 1u);
            EXPECT_EQ(stored->actions[0].path, servicePath);
        } else {
            // A refused program must not even reach the scheduler's connection.
            EXPECT_TRUE(scheduler.Calls().empty());
        }
    }
}

}  // namespace
}  // namespace qvsky::service
