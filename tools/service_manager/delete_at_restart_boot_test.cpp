// The root-only list of deletions at the next start, and the stand-in manager's boot that runs it
// (here, beside the manager, since the boot needs its program): the deletions first, then the
// automatic services with the drivers before the others, then the tasks with a boot trigger.
#include "platform/delete_at_restart/delete_at_restart.h"
#include "platform/delete_at_restart/delete_at_restart_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/scheduled_tasks/task_store_linux.h"
#include "platform/service_control/service_control.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Points the runtime and state directories at a temporary folder for each test, so the deletion
// list and the manager's sockets never touch shared locations.
class DeleteAtRestartTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        // The state directory must exist beforehand, since the deletion list is written inside it.
        std::filesystem::create_directories(folder_.Utf8("state"));
    }
    void TearDown() override {
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }
    // Creates a file holding a few bytes and answers its full path, since only absolute names are
    // accepted for deletion.
    std::string File(const std::string& name) {
        const std::string path = folder_.Utf8(name);
        std::ofstream(path) << "in use";
        return path;
    }

    test::TempFolder folder_;
};

TEST_F(DeleteAtRestartTest, TheManagersBootDeletesWhatWasScheduled) {
    const std::string first = File("first.sys");
    const std::string second = File("second.sys");
    // Both calls answer 0, and the list keeps them in the order they were added.
    ASSERT_EQ(DeleteAtRestart(first), 0u);
    ASSERT_EQ(DeleteAtRestart(second), 0u);
    EXPECT_EQ(PendingDeletesAtRestart(), (std::vector<std::string>{first, second}));
    struct stat status {};
    ASSERT_EQ(stat(folder_.Utf8("state/delete_at_restart").c_str(), &status), 0);
    // The list must be readable and writable by its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Scheduling deletes nothing yet; the file survives until a boot.
    EXPECT_TRUE(std::filesystem::exists(first));

    // The test expects both files gone as soon as Running() holds, so a manager started with
    // "boot" finishes its deletions before it counts as running.
    ServiceManagerProcess manager(QVSKY_SERVICE_MANAGER_PROGRAM, "boot");
    ASSERT_TRUE(manager.Running());
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(PendingDeletesAtRestart().empty());
}

TEST_F(DeleteAtRestartTest, NamesThatCannotBeOneLineAndListsOthersMayWriteAreRefused) {
    // A relative name and a name containing a newline are both refused with the same non-zero
    // code, and neither is added to the list.
    EXPECT_EQ(DeleteAtRestart("relative.sys"), 123u);
    EXPECT_EQ(DeleteAtRestart(folder_.Utf8("two\nlines.sys")), 123u);
    ASSERT_EQ(DeleteAtRestart(File("kept.sys")), 0u);
    // Once the list is writable by others, adding to it fails with a different code, and the list
    // reads as empty, even though it holds the earlier entry for kept.sys.
    chmod(folder_.Utf8("state/delete_at_restart").c_str(), 0666);
    EXPECT_EQ(DeleteAtRestart(File("other.sys")), 5u);
    EXPECT_TRUE(PendingDeletesAtRestart().empty());
    RunDeletesAtRestart();
    // A list others may write is ignored when the deletions run, so kept.sys survives.
    EXPECT_TRUE(std::filesystem::exists(folder_.Utf8("kept.sys")));
}

// Answers the file's lines without their newlines, or none when the file does not exist yet.
std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(DeleteAtRestartTest, TheBootDeletesThenStartsDriversThenServicesThenRunsBootTasks) {
    const std::string victim = File("victim.sys");
    const std::string log = folder_.Utf8("order.log");
    ASSERT_EQ(DeleteAtRestart(victim), 0u);
    // Each program notes itself and whether the scheduled file is still there; the driver's entry
    // fails, which stops nothing else.
    const std::string note = "echo $0 $([ -e " + victim + " ] && echo present || echo deleted) >> " + log;
    struct Service {
        const char* name;
        uint32_t type;
        uint32_t startType;
        std::string command;
    } services[] = {
        {"AService", kServiceWin32OwnProcess, kServiceAutoStart,
         "/bin/sh -c \"" + note + "; exec " + QVSKY_TEST_SERVICE_PROGRAM + " AService\" service"},
        {"BOnDemand", kServiceWin32OwnProcess, kServiceDemandStart, "/bin/sh -c \"" + note + "\" on-demand"},
        {"ZDriver", kServiceKernelDriver, kServiceAutoStart, "/bin/sh -c \"" + note + "; exit 1\" driver"},
    };
    {
        // The manager started alone starts nothing and deletes nothing.
        ServiceManagerProcess manager(QVSKY_SERVICE_MANAGER_PROGRAM, "serve");
        ASSERT_TRUE(manager.Running());
        IServiceControl& control = SystemServiceControl();
        ScopedServiceControlHandle scm(control);
        ASSERT_EQ(control.OpenManager(kScManagerAllAccess, scm.Out()), 0u);
        for (const Service& service : services) {
            ScopedServiceControlHandle handle(control);
            // Services are only registered here, under a manager started with "serve", which ends
            // when this block closes.
            ASSERT_EQ(control.Create(scm.Get(), service.name, service.name, kServiceAllAccess, service.type,
                                     service.startType, service.command, handle.Out()),
                      0u);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(victim));
    TaskDefinitionRecord task;
    // A boot trigger makes the booted manager run this task's action.
    task.triggers.push_back({TaskTriggerKind::Boot, "", "", false});
    task.actions.push_back({TaskActionKind::Execute, "/bin/sh", "-c \"" + note + "\" task", ""});
    ASSERT_EQ(StoreTask("AtBoot", task), 0u);
    // The same definition is stored again but disabled, with its own label, so any run of it would
    // add a "disabled-task" line.
    task.enabled = false;
    task.actions[0].arguments = "-c \"" + note + "\" disabled-task";
    ASSERT_EQ(StoreTask("DisabledAtBoot", task), 0u);

    ServiceManagerProcess manager(QVSKY_SERVICE_MANAGER_PROGRAM, "boot");
    ASSERT_TRUE(manager.Running());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the three expected lines.
    while (LinesOf(log).size() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After three lines, a further half second gives any line that must not appear (from BOnDemand
    // or the disabled task) time to land before the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // "deleted" on every line shows the deletion ran before any program started.
    EXPECT_EQ(LinesOf(log), (std::vector<std::string>{"driver deleted", "service deleted", "task deleted"}));
}

}  // namespace
}  // namespace qvsky::platform
