// The Task Scheduler backend on the system's own scheduler: a task registered, read back and deleted,
// the answers for a task that is gone, and the thread's COM state left as it was found.
#include <windows.h>

#include <gtest/gtest.h>

#include <objbase.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/scheduled_tasks/scheduled_tasks.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

std::unique_ptr<ITaskConnection> OpenRoot() {
    uint32_t status = 1;
    auto connection = SystemTaskScheduler().Connect(status);
    EXPECT_EQ(status, 0u);
    if (connection == nullptr) return nullptr;
    EXPECT_EQ(connection->OpenRootFolder(), 0u);
    return connection;
}

// A plain task: settings and one execute action, no trigger (the kind every scheduler stores).
uint32_t RegisterPlainTask(ITaskConnection& connection, const std::string& name) {
    std::unique_ptr<ITaskDefinition> definition;
    uint32_t status = connection.NewTask(definition);
    if (status != 0) return status;
    for (const uint32_t step :
         {definition->SetEnabled(false), definition->SetHidden(true), definition->SetStartWhenAvailable(true),
          definition->SetMultipleInstances(TaskInstancesPolicy::IgnoreNew), definition->SetExecutionTimeLimit("PT30M"),
          definition->CreateExecuteAction(), definition->SetActionPath("C:\\windows\\system32\\cmd.exe"),
          definition->SetActionArguments("/c exit"), definition->SetActionWorkingDirectory("C:\\windows\\system32")}) {
        if (step != 0) return step;
    }
    return connection.RegisterTask(name, *definition, "SYSTEM", TaskLogonType::ServiceAccount);
}

TEST(ScheduledTasksWin32, RegisteredTaskIsFoundThenGoneAfterDelete) {
    const std::string name = test::UniqueName("QVSkyTaskTest");
    auto connection = OpenRoot();
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(RegisterPlainTask(*connection, name), 0u);

    // Reading the whole definition back is left to the fakes: the principal's getters are stubs
    // under Wine, and so the read fails there.
    EXPECT_EQ(connection->FindTask(name), 0u);

    // Registering again replaces the task rather than failing on the existing one.
    EXPECT_EQ(RegisterPlainTask(*connection, name), 0u);
    EXPECT_EQ(connection->DeleteTask(name), 0u);

    // What a task that is gone answers, read through a new connection as a later operation would.
    auto later = OpenRoot();
    ASSERT_NE(later, nullptr);
    const uint32_t find = later->FindTask(name);
    EXPECT_TRUE(IsTaskAbsentStatus(find)) << std::hex << find;
    TaskDefinitionRecord gone;
    const uint32_t get = later->GetTask(name, gone);
    EXPECT_TRUE(IsTaskAbsentStatus(get)) << std::hex << get;
    const uint32_t deleteAgain = later->DeleteTask(name);
    EXPECT_TRUE(IsTaskAbsentStatus(deleteAgain)) << std::hex << deleteAgain;
}

// A connection initialises COM only where the thread has none, and leaves the thread as it was: in
// the other model it goes on without initialising; where it initialised, it uninitialises.
TEST(ScheduledTasksWin32, ConnectionLeavesTheThreadsComStateAsItWas) {
    struct Case {
        const char* name;
        bool singleThreadedBefore;
    };
    for (const Case& c : std::vector<Case>{{"no COM on the thread", false}, {"single-threaded COM", true}}) {
        SCOPED_TRACE(c.name);
        std::thread([&] {
            if (c.singleThreadedBefore) {
                ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            }
            {
                auto connection = OpenRoot();
                ASSERT_NE(connection, nullptr);
            }
            // The thread's model afterwards: still single-threaded, or no COM at all (a first
            // initialisation answers S_OK, not S_FALSE).
            const HRESULT after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (c.singleThreadedBefore) {
                EXPECT_EQ(after, RPC_E_CHANGED_MODE);
            } else {
                EXPECT_EQ(after, S_OK);
            }
            if (SUCCEEDED(after)) CoUninitialize();
            if (c.singleThreadedBefore) CoUninitialize();
        }).join();
    }
}

}  // namespace
}  // namespace qvsky::platform
