// The stand-in manager runs the scheduled tasks of the task store: at its boot the enabled tasks with
// a boot trigger, a registration trigger after its delay and then at every interval, `run-task` at
// once; never a disabled task, never a second instance while one runs, and an instance still running
// at its time limit is ended with what it started. Only root may ask for a run or create a service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/scheduled_tasks/task_store_linux.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_control_protocol_linux.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"
#include "tools/service_manager/task_runner.h"

namespace qvsky::platform {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
namespace protocol = service_control_protocol;

// Exit codes of `run-task`: the low byte of its status.
constexpr int kStarted = 0;
constexpr int kIgnored = 1;      // SCHED_S_TASK_RUNNING
constexpr int kDisabled = 0x26;  // SCHED_E_TASK_DISABLED
constexpr int kMissing = 2;      // 0x80070002

class TaskRunnerTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the task store and its runs are root's";
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        std::filesystem::create_directories(folder_.Utf8("work"));
    }
    void TearDown() override {
        Release();
        manager_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    void StartManager(const std::string& command) {
        manager_ = std::make_unique<ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM, command);
        ASSERT_TRUE(manager_->Running());
    }

    // The update recovery's forms around a shell script run in the work folder; the armed one repeats
    // after `delay` every `interval`.
    TaskDefinitionRecord Definition(bool armed, const std::string& script, const std::string& delay = "PT1M",
                                    const std::string& interval = "PT5M", const std::string& limit = "PT30M") {
        TaskDefinitionRecord d;
        d.enabled = armed;
        d.hidden = true;
        d.startWhenAvailable = true;
        d.multipleInstances = TaskInstancesPolicy::IgnoreNew;
        d.executionTimeLimit = limit;
        d.userId = "SYSTEM";
        d.logonType = TaskLogonType::ServiceAccount;
        d.runLevel = TaskRunLevel::Highest;
        if (armed) {
            d.triggers.push_back({TaskTriggerKind::Registration, delay, interval, false});
            d.triggers.push_back({TaskTriggerKind::Boot, "", "", false});
        }
        d.actions.push_back({TaskActionKind::Execute, "/bin/sh", "-c \"" + script + "\"", folder_.Utf8("work")});
        return d;
    }

    // A run: its working directory and user appended to `log`, then it waits for the release file.
    static std::string Recording(const std::string& log) {
        return "echo $(pwd) $(id -u) >> " + log + "; while [ ! -e release ]; do sleep 0.05; done";
    }

    void Release() { std::ofstream(folder_.Utf8("work/release")).flush(); }

    std::vector<std::string> Lines(const std::string& name) {
        std::ifstream in(folder_.Utf8("work/" + name));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static int RunTask(const std::string& name) {
        const std::string command = std::string(QVSKY_SERVICE_MANAGER_PROGRAM) + " run-task '" + name + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test::TempFolder folder_;
    std::unique_ptr<ServiceManagerProcess> manager_;
};

struct StartCase {
    const char* command;
    size_t armedRuns;
};

class TaskRunnerStartTest : public TaskRunnerTest, public testing::WithParamInterface<StartCase> {};

// A start of the system runs the armed task once (its boot trigger, and its registration trigger
// still a minute away); the manager started alone runs nothing. The dormant task never runs.
TEST_P(TaskRunnerStartTest, TheArmedTaskRunsAtBootOnlyAndTheDormantNever) {
    ASSERT_EQ(StoreTask("Armed", Definition(true, Recording("armed.log"))), 0u);
    ASSERT_EQ(StoreTask("Dormant", Definition(false, Recording("dormant.log"))), 0u);
    StartManager(GetParam().command);
    if (GetParam().armedRuns > 0) {
        ASSERT_TRUE(Eventually([&] { return !Lines("armed.log").empty(); }));
    }
    std::this_thread::sleep_for(750ms);  // three turns of the manager's loop
    const std::vector<std::string> runs = Lines("armed.log");
    EXPECT_EQ(runs.size(), GetParam().armedRuns);
    for (const std::string& run : runs) EXPECT_EQ(run, folder_.Utf8("work") + " 0");
    EXPECT_TRUE(Lines("dormant.log").empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, TaskRunnerStartTest, testing::Values(StartCase{"boot", 1}, StartCase{"serve", 0}),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.command); });

TEST_F(TaskRunnerTest, RunTaskRunsAnEnabledTaskOnceAtATime) {
    ASSERT_EQ(StoreTask("Armed", Definition(true, Recording("armed.log"))), 0u);
    ASSERT_EQ(StoreTask("Dormant", Definition(false, Recording("dormant.log"))), 0u);
    StartManager("serve");

    struct Case {
        const char* task;
        int exitCode;
    } cases[] = {
        {"Armed", kStarted}, {"Armed", kIgnored}, {"Dormant", kDisabled}, {"Missing", kMissing}, {"Armed", kIgnored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        EXPECT_EQ(RunTask(c.task), c.exitCode);
    }
    ASSERT_TRUE(Eventually([&] { return !Lines("armed.log").empty(); }));
    EXPECT_EQ(Lines("armed.log").size(), 1u);

    // Once the instance has ended, the next one runs.
    Release();
    ASSERT_TRUE(Eventually([&] {
        const int exitCode = RunTask("Armed");
        EXPECT_TRUE(exitCode == kStarted || exitCode == kIgnored) << exitCode;
        return exitCode == kStarted;
    }));
    ASSERT_TRUE(Eventually([&] { return Lines("armed.log").size() == 2; }));
    EXPECT_TRUE(Lines("dormant.log").empty());
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

pid_t PidIn(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// The instance and what it started are ended at the time limit; the task can run again then.
TEST_F(TaskRunnerTest, TheTimeLimitEndsAHungInstance) {
    const std::string hung = "sleep 60 & echo $! > child.pid; echo $$ > task.pid; wait";
    ASSERT_EQ(StoreTask("Hung", Definition(true, hung, "PT1M", "PT5M", "PT2S")), 0u);
    StartManager("serve");
    ASSERT_EQ(RunTask("Hung"), kStarted);
    ASSERT_TRUE(Eventually([&] { return PidIn(folder_.Utf8("work/task.pid")) > 0; }));
    const pid_t task = PidIn(folder_.Utf8("work/task.pid"));
    const pid_t child = PidIn(folder_.Utf8("work/child.pid"));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(task) && !Alive(child); }, 5s));
    // The manager has noticed the end once a new run starts.
    EXPECT_TRUE(Eventually([&] { return RunTask("Hung") == kStarted; }, 2s));
}

// Registered while the manager runs: the first run after the delay, then one every interval.
TEST_F(TaskRunnerTest, ARegistrationTriggerRunsAfterItsDelayThenEveryInterval) {
    StartManager("serve");
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_EQ(StoreTask("Repeating", Definition(true, "echo run >> runs.log", "PT1S", "PT1S")), 0u);
    // Watched from the registration on, so that a run before the delay is seen as too early.
    ASSERT_TRUE(Eventually([&] { return !Lines("runs.log").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - registered, 1s);
    EXPECT_TRUE(Eventually([&] { return Lines("runs.log").size() >= 3; }));

    // Removed, it runs no more.
    ASSERT_EQ(RemoveTask("Repeating"), 0u);
    std::this_thread::sleep_for(600ms);  // a run started just before has written its line
    const size_t runs = Lines("runs.log").size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Lines("runs.log").size(), runs);
}

// A request as another user sends it: the reply's head, or -1 when there was none.
int64_t RequestAsNobody(const protocol::Message& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(std::getenv("QVSKY_RUNTIME_DIR")) + "/" + protocol::kSocketFileName;
    std::memcpy(address.sun_path, path.data(), path.size());
    const std::string bytes = protocol::Encode(request);
    int reply[2];
    if (pipe(reply) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        uint32_t head = 0xFFFFFFFF;
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            char buffer[4096];
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                recv(fd, buffer, sizeof(buffer), 0) >= 4) {
                std::memcpy(&head, buffer, 4);
            }
        }
        (void)!write(reply[1], &head, sizeof(head));
        _exit(0);
    }
    close(reply[1]);
    uint32_t head = 0xFFFFFFFF;
    const bool read = ::read(reply[0], &head, sizeof(head)) == sizeof(head);
    close(reply[0]);
    waitpid(child, nullptr, 0);
    return read && head != 0xFFFFFFFF ? static_cast<int64_t>(head) : -1;
}

TEST_F(TaskRunnerTest, OnlyRootRunsTasksAndCreatesServices) {
    // Everyone may reach the socket: the manager sets its mode itself.
    std::filesystem::permissions(folder_.Utf8(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
    ASSERT_EQ(StoreTask("Armed", Definition(true, Recording("armed.log"))), 0u);
    StartManager("serve");
    struct Case {
        const char* what;
        protocol::Message request;
        int64_t head;
    } cases[] = {
        {"Ping", {protocol::kPing, {}}, 0},
        {"QueryMissing", {protocol::kStatus, {"Missing"}}, kErrorServiceDoesNotExist},
        {"Create", {protocol::kCreate, {"Made", "Made", "16", "3", "/bin/true"}}, kErrorAccessDenied},
        {"CreateConfigured",
         {protocol::kCreateConfigured, {"Made", "Made", "16", "3", "1", "/bin/true"}},
         kErrorAccessDenied},
        {"RunTask", {service_manager::kRunTaskRequest, {"Armed"}}, kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RequestAsNobody(c.request), c.head);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Lines("armed.log").empty());
}

}  // namespace
}  // namespace qvsky::platform
