// The update monitor against Wine's own service manager: "QVSkyAPI" (and "QVWarden", where a case
// has it) are small test services there, the setup program is a real process in the monitor's job
// that stops them as a setup program does and asks for a restart (3010), and the monitor starts them
// again through the manager. Only the LocalSystem check (nothing is SYSTEM under Wine), the
// signature check, the rollback and the deletion at the next restart are fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/program_names/program_names.h"
#include "platform/service_control/service_control.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"
#include "service/common/service_names.h"
#include "service/update/update_monitor.h"
#include "service/update/update_monitor_launch.h"
#include "service/update/update_paths.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_modes.h"

namespace qvsky::service {
namespace {

namespace test = platform::test;

struct ServiceAtStart {
    bool exists;
    bool running;
};

struct RestartCase {
    const char* name;
    ServiceAtStart driver;
    const char* plan;  // the setup program's
    std::vector<std::string> stops;
    bool driverRunsAfter;
    std::vector<std::string> starts;
};

const RestartCase kRestartCases[] = {
    {"NoDriverServiceAgentStartedAgain",
     {false, false},
     "stop QVSkyAPI\nexit 3010",
     {"stopped QVSkyAPI"},
     false,
     {"QVSkyAPI"}},
    {"RunningDriverStartedAgain",
     {true, true},
     "stop QVSkyAPI\nstop QVWarden\nexit 3010",
     {"stopped QVSkyAPI", "stopped QVWarden"},
     true,
     {"QVSkyAPI", "QVWarden"}},
    {"StoppedDriverLeftAlone", {true, false}, "stop QVSkyAPI\nexit 3010", {"stopped QVSkyAPI"}, false, {"QVSkyAPI"}},
};

std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> lines;
    const std::string text = platform::ReadWholeFile(file).value_or("");
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

class UpdateMonitorServicesTest : public testing::TestWithParam<RestartCase> {
protected:
    void TearDown() override {
        for (const std::string& name : created_) Remove(name);
    }

    // A demand-start test service under the name, running when asked: its process id (0 when not).
    uint32_t Add(const std::string& name, bool running) {
        platform::ScopedServiceControlHandle service(control_);
        const std::string command = "\"" + test::ProgramBesideThisOne(QVSKY_TEST_SERVICE_PATH) + "\" " + name;
        const uint32_t created =
            control_.Create(Manager(), name, name, platform::kServiceAllAccess, platform::kServiceWin32OwnProcess,
                            platform::kServiceDemandStart, command, service.Out());
        EXPECT_EQ(created, 0u) << name;
        if (created != 0) return 0;
        created_.push_back(name);
        if (!running) return 0;
        EXPECT_EQ(StartServiceAndWait(name), 0u) << name;
        return ProcessOf(name);
    }

    static uint32_t ProcessOf(const std::string& name) {
        uint32_t state = 0;
        uint32_t processId = 0;
        return QueryServiceState(name, state, &processId) && state == platform::kServiceRunning ? processId : 0;
    }

    static uint32_t StateOf(const std::string& name) {
        uint32_t state = 0;
        return QueryServiceState(name, state) ? state : 0;
    }

private:
    platform::ServiceControlHandle Manager() {
        if (manager_.Get() == nullptr) {
            EXPECT_EQ(control_.OpenManager(platform::kScManagerAllAccess, manager_.Out()), 0u);
        }
        return manager_.Get();
    }

    // Stopped and deleted whatever the test did (Wine would start leftovers again), and gone from the
    // manager before the next case creates the name again.
    void Remove(const std::string& name) {
        {
            platform::ScopedServiceControlHandle service(control_);
            if (control_.Open(Manager(), name, platform::kServiceAllAccess, service.Out()) != 0) return;
            platform::ServiceStatusProcess status;
            control_.Control(service.Get(), platform::kServiceControlStop, status);
            for (int i = 0; i < 500; ++i) {
                if (control_.QueryStatus(service.Get(), status) == 0 &&
                    status.currentState == platform::kServiceStopped) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(control_.Delete(service.Get()), 0u) << name;
        }
        for (int i = 0; i < 500; ++i) {
            platform::ScopedServiceControlHandle service(control_);
            if (control_.Open(Manager(), name, platform::kServiceQueryStatus, service.Out()) ==
                platform::kErrorServiceDoesNotExist) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << name << " is still listed after its deletion";
    }

    platform::IServiceControl& control_ = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager_{control_};
    std::vector<std::string> created_;
};

TEST_P(UpdateMonitorServicesTest, RestartRequestedEndsWith3010AndTheServicesRunAgain) {
    const RestartCase& c = GetParam();
    // An install directory beside this program with the staged setup program and the copy's place.
    const test::TempFolder folder{test::FolderOfThisProgram()};
    const std::string install = folder.Utf8("install");
    const std::string updates = UpdatesDirectory(install);
    std::filesystem::create_directories(test::PathFromUtf8(updates));
    const std::string setup = JoinUpdatePath(install, platform::kSetupProgramFileName);
    std::filesystem::copy_file(test::ProgramBesideThisOne(QVSKY_UPDATE_SETUP_CHILD), test::PathFromUtf8(setup));
    platform::AppendToFile(JoinUpdatePath(install, "setup_plan"), c.plan);
    const std::string ownProgram =
        JoinUpdatePath(updates, std::string(kUpdateMonitorPrefix) + "7-9" + platform::kProgramFileExtension);

    const uint32_t agentBefore = Add(kAgentServiceName, true);
    ASSERT_NE(agentBefore, 0u) << "the agent service runs";
    uint32_t driverBefore = 0;
    if (c.driver.exists) driverBefore = Add(kDriverServiceName, c.driver.running);
    ASSERT_EQ(driverBefore != 0, c.driver.running) << "the driver service's state at the start";

    std::vector<std::string> starts;
    std::vector<std::string> deletions;
    bool recovered = false;
    UpdateMonitorEnvironment environment;
    environment.ownProgramPath = ownProgram;
    environment.productSigner = [](const platform::ProgramFile&) { return true; };
    environment.deleteAtRestart = [&](const std::string& path) {
        deletions.push_back(path);
        return 0u;
    };
    // A setup program that does not end shows as 1460 well before the test's own time limit.
    environment.limits.setupWait = std::chrono::milliseconds(60'000);
    environment.operations.isRunningAsLocalSystem = [] { return true; };
    environment.operations.startServiceAndWait = [&](const std::string& name) {
        starts.push_back(name);
        return StartServiceAndWait(name);
    };
    environment.operations.recoverUpdateTransaction = [&](const std::string&, bool) {
        recovered = true;
        return 0u;
    };
    environment.operations.isUpdateTransactionPending = [](const std::string& directory) {
        return IsUpdateTransactionPending(directory);
    };

    EXPECT_EQ(RunUpdateMonitor(setup, environment), platform::kErrorSuccessRebootRequired);
    EXPECT_EQ(Lines(JoinUpdatePath(install, "stops")), c.stops) << "what the setup program stopped";
    EXPECT_EQ(starts, c.starts);
    EXPECT_FALSE(recovered) << "nothing to roll back";
    EXPECT_EQ(deletions, std::vector<std::string>{ownProgram});

    // Started again: running, in a process other than the one the setup program stopped.
    const uint32_t agentAfter = ProcessOf(kAgentServiceName);
    EXPECT_NE(agentAfter, 0u) << "the agent service runs afterwards";
    EXPECT_NE(agentAfter, agentBefore);
    if (c.driver.exists) {
        const uint32_t driverAfter = ProcessOf(kDriverServiceName);
        EXPECT_EQ(driverAfter != 0, c.driverRunsAfter) << "state " << StateOf(kDriverServiceName);
        if (c.driverRunsAfter) {
            EXPECT_NE(driverAfter, driverBefore);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Services, UpdateMonitorServicesTest, testing::ValuesIn(kRestartCases),
                         [](const testing::TestParamInfo<RestartCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
