// The scheduled tasks' Linux stand-in: what the task store keeps of a registered task (the definition
// read back, the task file, the task cache in the registry), its removal, and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/scheduled_tasks/scheduled_tasks.h"
#include "platform/scheduled_tasks/task_store_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// The spaces in the name exercise the task file's name and the registry key's name with spaces in
// them.
constexpr char kName[] = "QV Test Recovery";

// The two forms the update recovery registers: dormant (disabled, no trigger) and armed.
TaskDefinitionRecord Definition(bool armed, const std::string& program) {
    TaskDefinitionRecord d;
    d.enabled = armed;
    d.hidden = true;
    d.startWhenAvailable = true;
    d.disallowStartIfOnBatteries = false;
    d.stopIfGoingOnBatteries = false;
    d.multipleInstances = TaskInstancesPolicy::IgnoreNew;
    d.executionTimeLimit = "PT30M";
    d.userId = "SYSTEM";
    d.logonType = TaskLogonType::ServiceAccount;
    d.runLevel = TaskRunLevel::Highest;
    if (armed) {
        d.triggers.push_back({TaskTriggerKind::Registration, "PT1M", "PT5M", false});
        d.triggers.push_back({TaskTriggerKind::Boot, "", "", false});
    }
    d.actions.push_back({TaskActionKind::Execute, program, "--recover-update-transaction \"/opt/qv sky\"",
                         std::filesystem::path(program).parent_path().string()});
    // Set so the tests can check that reading a task back drops the author.
    d.author = "Brindlecove";
    return d;
}

// Built call by call, as the callers build it.
uint32_t Register(const std::string& name, const TaskDefinitionRecord& d) {
    uint32_t status = 0;
    const auto connection = SystemTaskScheduler().Connect(status);
    if (!connection) return status;
    if (const uint32_t error = connection->OpenRootFolder()) return error;
    std::unique_ptr<ITaskDefinition> definition;
    if (const uint32_t error = connection->NewTask(definition)) return error;
    // All seven setters run, left to right as the braced list orders them, before the first
    // nonzero status is returned.
    const uint32_t steps[] = {
        definition->SetEnabled(d.enabled),
        definition->SetHidden(d.hidden),
        definition->SetStartWhenAvailable(d.startWhenAvailable),
        definition->SetDisallowStartIfOnBatteries(d.disallowStartIfOnBatteries),
        definition->SetStopIfGoingOnBatteries(d.stopIfGoingOnBatteries),
        definition->SetMultipleInstances(d.multipleInstances),
        definition->SetExecutionTimeLimit(d.executionTimeLimit),
    };
    for (const uint32_t step : steps) {
        if (step != 0) return step;
    }
    for (const TaskTrigger& trigger : d.triggers) {
        if (const uint32_t error = definition->CreateTrigger(trigger.kind)) return error;
        // The delay and repetition are set only when they are non-empty, so a trigger read back
        // with empty texts matches one built without these calls.
        if (!trigger.delay.empty()) definition->SetTriggerDelay(trigger.delay);
        if (!trigger.repetitionInterval.empty()) {
            definition->SetTriggerRepetition(trigger.repetitionInterval, trigger.stopAtDurationEnd);
        }
    }
    for (const TaskAction& action : d.actions) {
        definition->CreateExecuteAction();
        definition->SetActionPath(action.path);
        definition->SetActionArguments(action.arguments);
        definition->SetActionWorkingDirectory(action.workingDirectory);
    }
    // SetUserId is not called here: the user goes to RegisterTask, which the Linux store copies
    // into the record when it is non-empty. The logon type is given both here and there.
    definition->SetLogonType(d.logonType);
    definition->SetRunLevel(d.runLevel);
    definition->SetAuthor(d.author);
    return connection->RegisterTask(name, *definition, d.userId, d.logonType);
}

// No OpenRootFolder call is made: the Linux connection's root folder needs no opening.
uint32_t Get(const std::string& name, TaskDefinitionRecord& d) {
    uint32_t status = 0;
    const auto connection = SystemTaskScheduler().Connect(status);
    return connection ? connection->GetTask(name, d) : status;
}

uint32_t Delete(const std::string& name) {
    uint32_t status = 0;
    const auto connection = SystemTaskScheduler().Connect(status);
    return connection ? connection->DeleteTask(name) : status;
}

// Any error from OpenKey counts as absent, not only a missing key.
bool KeyExists(const std::string& below) {
    return SystemRegistry().OpenKey(std::string(kTaskCacheKey) + "\\" + below, kKeyRead).error == 0;
}

std::optional<std::string> TreeId(const std::string& name) {
    RegistryKeyResult key = SystemRegistry().OpenKey(std::string(kTaskCacheKey) + "\\Tree\\" + name, kKeyRead);
    if (key.error != 0) return std::nullopt;
    const RegistryValue value = key.key->Query("Id", 512);
    // A value that is missing or not REG_SZ is treated as having no identifier.
    if (value.error != 0 || value.type != kRegSz) return std::nullopt;
    return RegistryStringText(value.data);
}

// Every field but the author is compared, and the author must read back empty. An ASSERT here
// returns from this helper only, and the test goes on.
void ExpectSameDefinition(const TaskDefinitionRecord& read, const TaskDefinitionRecord& registered) {
    EXPECT_EQ(read.enabled, registered.enabled);
    EXPECT_EQ(read.hidden, registered.hidden);
    EXPECT_EQ(read.startWhenAvailable, registered.startWhenAvailable);
    EXPECT_EQ(read.disallowStartIfOnBatteries, registered.disallowStartIfOnBatteries);
    EXPECT_EQ(read.stopIfGoingOnBatteries, registered.stopIfGoingOnBatteries);
    EXPECT_EQ(read.multipleInstances, registered.multipleInstances);
    EXPECT_EQ(read.executionTimeLimit, registered.executionTimeLimit);
    EXPECT_EQ(read.userId, registered.userId);
    EXPECT_EQ(read.logonType, registered.logonType);
    EXPECT_EQ(read.runLevel, registered.runLevel);
    ASSERT_EQ(read.triggers.size(), registered.triggers.size());
    for (size_t i = 0; i < read.triggers.size(); ++i) {
        EXPECT_EQ(read.triggers[i].kind, registered.triggers[i].kind);
        EXPECT_EQ(read.triggers[i].delay, registered.triggers[i].delay);
        EXPECT_EQ(read.triggers[i].repetitionInterval, registered.triggers[i].repetitionInterval);
        EXPECT_EQ(read.triggers[i].stopAtDurationEnd, registered.triggers[i].stopAtDurationEnd);
    }
    ASSERT_EQ(read.actions.size(), registered.actions.size());
    for (size_t i = 0; i < read.actions.size(); ++i) {
        EXPECT_EQ(read.actions[i].kind, registered.actions[i].kind);
        EXPECT_EQ(read.actions[i].path, registered.actions[i].path);
        EXPECT_EQ(read.actions[i].arguments, registered.actions[i].arguments);
        EXPECT_EQ(read.actions[i].workingDirectory, registered.actions[i].workingDirectory);
    }
    EXPECT_EQ(read.author, "");
}

// The parameter is `armed`. Each test gets a fresh folder_ and points the state directory into it,
// so the store writes nowhere else. The tests are skipped without root because the store is
// root's.
class TaskStoreTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the task store is root's";
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
    }
    void TearDown() override { unsetenv("QVSKY_STATE_DIR"); }

    std::string TaskFile(const std::string& name) const { return TaskFolder() + "/" + name; }

    test::TempFolder folder_;
};

TEST_P(TaskStoreTest, RegisteredReadBackIndexedAndRemoved) {
    const bool armed = GetParam();
    const TaskDefinitionRecord registered = Definition(armed, "/opt/qv sky/QVSkyAPI");
    ASSERT_EQ(Register(kName, registered), 0u);

    TaskDefinitionRecord read;
    ASSERT_EQ(Get(kName, read), 0u);
    ExpectSameDefinition(read, registered);

    // Despite its name, `status` holds the file's stat record, not a task status.
    struct stat status {};
    ASSERT_EQ(stat(TaskFile(kName).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);
    const std::optional<std::string> id = TreeId(kName);
    ASSERT_TRUE(id.has_value());
    // The identifier is read from Tree\<name> and then used as the key name under each list.
    EXPECT_EQ(id->size(), 38u);
    EXPECT_TRUE(KeyExists("Tasks\\" + *id));
    EXPECT_EQ(KeyExists("Boot\\" + *id), armed);
    EXPECT_EQ(KeyExists("Plain\\" + *id), !armed);
    // No task here has a logon trigger, so Logon never lists it.
    EXPECT_FALSE(KeyExists("Logon\\" + *id));

    ASSERT_EQ(Delete(kName), 0u);
    EXPECT_EQ(Get(kName, read), kTaskFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(TaskFile(kName)));
    EXPECT_FALSE(KeyExists("Tree\\" + std::string(kName)));
    // Deletion must remove the identifier from every list, not only the one it was listed under.
    for (const char* list : {"Tasks", "Boot", "Logon", "Plain"}) EXPECT_FALSE(KeyExists(list + ("\\" + *id))) << list;
    // A second deletion finds nothing and answers the absent status.
    EXPECT_EQ(Delete(kName), kTaskFileNotFound);
}

// Registering the other form over a task keeps its identifier and moves its index.
TEST_P(TaskStoreTest, RegisteredAgainInTheOtherForm) {
    const bool armed = GetParam();
    // The opposite form is registered first, so each parameter covers one direction of the change:
    // dormant to armed, or armed to dormant.
    ASSERT_EQ(Register(kName, Definition(!armed, "/opt/a/QVSkyUpdateRecovery")), 0u);
    const std::optional<std::string> first = TreeId(kName);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(Register(kName, Definition(armed, "/opt/b/QVSkyAPI")), 0u);
    // Registering over the task reuses its identifier rather than making a new one.
    EXPECT_EQ(TreeId(kName), first);
    EXPECT_EQ(KeyExists("Boot\\" + *first), armed);
    EXPECT_EQ(KeyExists("Plain\\" + *first), !armed);
    TaskDefinitionRecord read;
    ASSERT_EQ(Get(kName, read), 0u);
    EXPECT_EQ(read.enabled, armed);
    ASSERT_EQ(read.actions.size(), 1u);
    EXPECT_EQ(read.actions[0].path, "/opt/b/QVSkyAPI");
}

// The names become suffixes such as
// "Forms/TaskStoreTest.RegisteredReadBackIndexedAndRemoved/Armed".
INSTANTIATE_TEST_SUITE_P(Forms, TaskStoreTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Armed" : "Dormant"; });

// Reuses the fixture's root check and state folder without being parameterised; GetParam is never
// called.
class TaskStoreCaseTest : public TaskStoreTest {};

// The task cache lists a task under Boot only while it is enabled with a boot trigger, under Plain
// only when it has no trigger at all.
TEST_F(TaskStoreCaseTest, TheIndexFollowsTheStateAndTheTriggers) {
    struct Case {
        const char* what;
        bool enabled;
        std::vector<TaskTriggerKind> triggers;
        bool boot;
        bool plain;
    } cases[] = {
        {"EnabledWithBoot", true, {TaskTriggerKind::Registration, TaskTriggerKind::Boot}, true, false},
        {"DisabledWithBoot", false, {TaskTriggerKind::Boot}, false, false},
        {"EnabledRegistrationOnly", true, {TaskTriggerKind::Registration}, false, false},
        {"EnabledWithoutTriggers", true, {}, false, true},
        {"DisabledWithoutTriggers", false, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskDefinitionRecord d = Definition(false, "/bin/true");
        d.enabled = c.enabled;
        for (const TaskTriggerKind kind : c.triggers) d.triggers.push_back({kind, "", "", false});
        // StoreTask is called directly, without a connection. Each case uses its own name, so the
        // cases' entries do not overwrite one another.
        ASSERT_EQ(StoreTask(c.what, d), 0u);
        const std::optional<std::string> id = TreeId(c.what);
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(KeyExists("Tasks\\" + *id));
        EXPECT_EQ(KeyExists("Boot\\" + *id), c.boot);
        EXPECT_EQ(KeyExists("Plain\\" + *id), c.plain);
        EXPECT_FALSE(KeyExists("Logon\\" + *id));
    }
}

TEST_F(TaskStoreCaseTest, NamesAndDefinitionsItCannotKeepOrRun) {
    const auto withoutAction = [] {
        TaskDefinitionRecord d = Definition(true, "/bin/true");
        d.actions.clear();
        return d;
    };
    const auto withDuration = [](std::string limit, std::string delay) {
        TaskDefinitionRecord d = Definition(true, "/bin/true");
        d.executionTimeLimit = std::move(limit);
        // triggers[0] exists because the armed form puts its Registration trigger first, and it
        // carries the PT1M delay that the case replaces.
        d.triggers[0].delay = std::move(delay);
        return d;
    };
    struct Case {
        const char* what;
        std::string name;
        TaskDefinitionRecord definition;
        uint32_t status;
    } cases[] = {
        {"EmptyName", "", Definition(true, "/bin/true"), kTaskInvalidName},
        {"SubFolder", "Folder\\Task", Definition(true, "/bin/true"), kTaskInvalidName},
        {"Slash", "a/b", Definition(true, "/bin/true"), kTaskInvalidName},
        {"DotDot", "..", Definition(true, "/bin/true"), kTaskInvalidName},
        {"NoAction", "task", withoutAction(), kTaskInvalidArgument},
        {"LimitWithoutUnit", "task", withDuration("PT30", "PT1M"), kTaskInvalidArgument},
        {"DelayWithoutTime", "task", withDuration("PT30M", "1M"), kTaskInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Register(c.name, c.definition), c.status);
    }
    // Every refused registration left neither a file nor a cache entry behind.
    EXPECT_FALSE(std::filesystem::exists(TaskFile("task")));
    EXPECT_FALSE(KeyExists("Tree\\task"));
}

// The store decides what root runs: a task file others may write, or of another owner, is not read.
TEST_F(TaskStoreCaseTest, AFileOthersMayWriteIsRefused) {
    ASSERT_EQ(Register(kName, Definition(true, "/bin/true")), 0u);
    TaskDefinitionRecord read;
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        uint32_t status;
    } cases[] = {
        {"OwnerOnly", 0600, 0, 0},
        {"OthersMayWrite", 0666, 0, kTaskAccessDenied},
        {"GroupMayWrite", 0620, 0, kTaskAccessDenied},
        {"AnotherOwner", 0600, 65534, kTaskAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case sets both owner and mode, so nothing carries over from the case before. Group
        // write (0620) is refused just as write by others is.
        ASSERT_EQ(chown(TaskFile(kName).c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(TaskFile(kName).c_str(), c.mode), 0);
        EXPECT_EQ(Get(kName, read), c.status);
        // LoadTasks also skips the refused file rather than failing, so it answers an empty list.
        EXPECT_EQ(LoadTasks().size(), c.status == 0 ? 1u : 0u);
    }
}

TEST(TaskDurationTest, TheDefinitionsDurationTexts) {
    using std::chrono::seconds;
    struct Case {
        const char* text;
        std::optional<seconds> duration;
    } cases[] = {
        {"PT1M", seconds(60)},    {"PT5M", seconds(300)},     {"PT30M", seconds(1800)},
        {"PT2S", seconds(2)},     {"PT0S", seconds(0)},       {"P1DT2H3M4S", seconds(93784)},
        {"P3D", seconds(259200)}, {"PT1H30M", seconds(5400)}, {"", std::nullopt},
        {"P", std::nullopt},      {"PT", std::nullopt},       {"PT1", std::nullopt},
        {"T1M", std::nullopt},    {"PT1M1H", std::nullopt},   {"P1H", std::nullopt},
        {"PT1D", std::nullopt},   {"PT-1M", std::nullopt},    {"PT1M ", std::nullopt},
        {"PTM", std::nullopt},    {"P1DT", std::nullopt},     {"PT1M1M", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseTaskDuration(c.text), c.duration);
    }
}

}  // namespace
}  // namespace qvsky::platform
