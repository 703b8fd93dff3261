// The service program itself under a stand-in service manager of the test's own, beside the real
// driver host: started, it runs, answers on the control pipe and reaches the driver; stopped, it
// ends with exit code 0 and stops the driver service. The cloud host is a loopback address nothing
// serves, so every cloud request fails at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/process/process.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "service/enforcement/driver_service.h"
#include "service/enforcement/testing/driver_host_service.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

constexpr uint32_t kPatienceMs = 60'000;

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        setenv("QVSKY_CLOUD_HOST", "127.0.0.9", 1);
        // The service's own module folder: its configuration, cache and history land there.
        std::filesystem::create_directories(p::test::PathFromUtf8(folder_.Utf8("api")));
        programPath_ = folder_.Utf8("api/QVSkyAPI");
        std::filesystem::copy_file(p::test::PathFromUtf8(QVSKY_API_PROGRAM), p::test::PathFromUtf8(programPath_));
        managerProcess_ = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(managerProcess_->Running());
        ASSERT_NO_FATAL_FAILURE(testing::RegisterDriverHostService(control_, manager_));
        p::ScopedServiceControlHandle api(control_);
        ASSERT_EQ(control_.Create(manager_.Get(), "QVSkyAPI", "QVSkyAPI", p::kServiceAllAccess,
                                  p::kServiceWin32OwnProcess, p::kServiceDemandStart, programPath_, api.Out()),
                  0u);
    }

    void TearDown() override {
        managerProcess_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
        unsetenv("QVSKY_CLOUD_HOST");
    }

    p::ServiceStatusProcess Status(const std::string& name) {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        if (control_.Open(manager_.Get(), name, p::kServiceAllAccess, service.Out()) != 0) return status;
        control_.QueryStatus(service.Get(), status);
        return status;
    }

    uint32_t Send(const std::string& name, uint32_t control) {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        const uint32_t opened = control_.Open(manager_.Get(), name, p::kServiceAllAccess, service.Out());
        if (opened != 0) return opened;
        return control == 0 ? control_.Start(service.Get(), {}) : control_.Control(service.Get(), control, status);
    }

    bool AwaitState(const std::string& name, uint32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (Status(name).currentState != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    uint32_t RunClient(const std::vector<std::string>& words) {
        std::vector<std::string> arguments{"--wait", "20000"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const p::test::OwnedHandle client(p::StartProcess(QVSKY_PIPE_CLIENT_PROGRAM, arguments));
        if (!client) return 1;
        return p::WaitForProcessExit(client.get(), kPatienceMs).value_or(1);
    }

    p::test::TempFolder folder_;
    std::string programPath_;
    std::unique_ptr<p::ServiceManagerProcess> managerProcess_;
    p::IServiceControl& control_ = p::SystemServiceControl();
    p::ScopedServiceControlHandle manager_{control_};
};

TEST_F(ServiceProgramTest, StartsServesAndStopsCleanly) {
    ASSERT_EQ(Send("QVSkyAPI", 0), 0u);
    ASSERT_TRUE(AwaitState("QVSkyAPI", p::kServiceRunning));
    const uint32_t processId = Status("QVSkyAPI").processId;
    EXPECT_NE(processId, 0u);

    // Requests over the control pipe, as the desktop sends them.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"status"}, {"configuration"}, {"diagnostics"}, {"recent-blocks", "10"}}) {
        SCOPED_TRACE(words.front());
        EXPECT_EQ(RunClient(words), 0u);
    }
    // The first pass connects the driver: its service runs.
    EXPECT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));

    // Controls the service does not take leave it running.
    EXPECT_NE(Send("QVSkyAPI", p::kServiceControlPause), 0u);
    EXPECT_EQ(Status("QVSkyAPI").currentState, p::kServiceRunning);

    ASSERT_EQ(Send("QVSkyAPI", p::kServiceControlStop), 0u);
    ASSERT_TRUE(AwaitState("QVSkyAPI", p::kServiceStopped));
    EXPECT_EQ(Status("QVSkyAPI").win32ExitCode, 0u);
    EXPECT_EQ(Status(kDriverServiceName).currentState, p::kServiceStopped);
    // The process ends after its last report: nothing of the service is left.
    const std::filesystem::path process = "/proc/" + std::to_string(processId);
    const auto stopped = std::chrono::steady_clock::now();
    while (std::filesystem::exists(process) && std::chrono::steady_clock::now() - stopped < 20s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(process));
}

}  // namespace
}  // namespace qvsky::service
