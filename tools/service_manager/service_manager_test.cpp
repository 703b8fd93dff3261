// The stand-in service manager's own rules, through the control side: a program that dies stops its
// service, a failed driver entry fails the start with the Windows error of its status, records
// outlive the manager, and session changes reach a service only when it accepts them.
#include "platform/service_manager/service_manager_linux.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/service_control/service_control.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

using namespace std::chrono_literals;

class ServiceManagerTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        StartManager();
    }
    void TearDown() override {
        process_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    void StartManager() {
        process_ = std::make_unique<ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(process_->Running());
    }

    uint32_t Create(const std::string& name, uint32_t type, const std::string& command) {
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(kScManagerAllAccess, manager.Out())) return error;
        return control_.Create(manager.Get(), name, name, kServiceAllAccess, type, kServiceDemandStart, command,
                               service.Out());
    }

    // Runs `use` on an open handle of the service.
    uint32_t WithService(const std::string& name, const std::function<uint32_t(ServiceControlHandle)>& use) {
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(kScManagerAllAccess, manager.Out())) return error;
        if (const uint32_t error = control_.Open(manager.Get(), name, kServiceAllAccess, service.Out())) return error;
        return use(service.Get());
    }

    ServiceStatusProcess Status(const std::string& name) {
        ServiceStatusProcess status;
        WithService(name, [&](ServiceControlHandle service) { return control_.QueryStatus(service, status); });
        return status;
    }

    test::TempFolder folder_;
    std::unique_ptr<ServiceManagerProcess> process_;
    IServiceControl& control_ = SystemServiceControl();
};

TEST_F(ServiceManagerTest, StartFailuresCarryTheWindowsErrorOfTheirCause) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string command;
        uint32_t error;
    } cases[] = {
        {"ProgramMissing", kServiceWin32OwnProcess, folder_.Utf8("missing"), 2},
        {"ProgramEndsBeforeConnecting", kServiceWin32OwnProcess, "/bin/true", kErrorProcessAborted},
        // STATUS_INSUFFICIENT_RESOURCES is ERROR_NO_SYSTEM_RESOURCES.
        {"DriverEntryFails", kServiceKernelDriver,
         "/bin/sh -c \"echo 'QVWardenHost: DriverEntry failed with status 0xC000009A' >&2; exit 1\"", 1450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Create(c.name, c.type, c.command), 0u);
        EXPECT_EQ(WithService(c.name, [&](ServiceControlHandle service) { return control_.Start(service, {}); }),
                  c.error);
        EXPECT_EQ(Status(c.name).currentState, kServiceStopped);
    }
}

TEST_F(ServiceManagerTest, AServiceWhoseProcessDiesIsStoppedWithProcessAborted) {
    const std::string name = "Victim";
    ASSERT_EQ(Create(name, kServiceWin32OwnProcess,
                     std::string(QVSKY_TEST_SERVICE_PROGRAM) + " " + name),
              0u);
    ASSERT_EQ(WithService(name, [&](ServiceControlHandle service) { return control_.Start(service, {}); }), 0u);
    for (int i = 0; i < 200 && Status(name).currentState != kServiceRunning; ++i) std::this_thread::sleep_for(10ms);
    const ServiceStatusProcess running = Status(name);
    ASSERT_EQ(running.currentState, kServiceRunning);
    EXPECT_EQ(SendSessionChange(name, 5, 2), 1052u);  // it does not accept session changes

    kill(static_cast<pid_t>(running.processId), SIGKILL);
    for (int i = 0; i < 200 && Status(name).currentState != kServiceStopped; ++i) std::this_thread::sleep_for(10ms);
    const ServiceStatusProcess stopped = Status(name);
    EXPECT_EQ(stopped.currentState, kServiceStopped);
    EXPECT_EQ(stopped.win32ExitCode, kErrorProcessAborted);
    EXPECT_EQ(stopped.processId, 0u);
}

// A start that waits for its driver holds one request's thread; queries from many clients at once are
// answered all the same, and the manager's stop ends the waiting start.
TEST_F(ServiceManagerTest, QueriesAreAnsweredWhileAStartWaits) {
    ASSERT_EQ(Create("Waiting", kServiceKernelDriver, "/bin/sleep 60"), 0u);  // never serves its device
    ASSERT_EQ(Create("Other", kServiceWin32OwnProcess, "/bin/true"), 0u);
    std::thread starter([&] {
        WithService("Waiting", [&](ServiceControlHandle service) { return control_.Start(service, {}); });
    });
    for (int i = 0; i < 500 && Status("Waiting").currentState != kServiceStartPending; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Status("Waiting").currentState, kServiceStartPending);

    constexpr int kClients = 8;
    constexpr int kQueries = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < kQueries; ++i) answered += Status("Other").currentState == kServiceStopped;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered.load(), kClients * kQueries);

    process_.reset();
    starter.join();
}

TEST_F(ServiceManagerTest, RecordsOutliveTheManagerAndDeletedOnesDoNot) {
    ASSERT_EQ(Create("Kept", kServiceKernelDriver, "/bin/true"), 0u);
    ASSERT_EQ(Create("Gone", kServiceWin32OwnProcess, "/bin/true"), 0u);
    ASSERT_EQ(WithService("Kept", [&](ServiceControlHandle service) {
                  return control_.ChangeStartType(service, kServiceDisabled);
              }),
              0u);
    ASSERT_EQ(WithService("Gone", [&](ServiceControlHandle service) { return control_.Delete(service); }), 0u);
    process_.reset();
    StartManager();

    ServiceConfig config;
    ASSERT_EQ(WithService("Kept", [&](ServiceControlHandle service) { return control_.QueryConfig(service, config); }),
              0u);
    EXPECT_EQ(config.serviceType, kServiceKernelDriver);
    EXPECT_EQ(config.startType, kServiceDisabled);
    EXPECT_EQ(config.binaryPath, "/bin/true");
    EXPECT_EQ(WithService("Gone", [](ServiceControlHandle) { return 0u; }), kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, ErrorControlAndDependenciesAreKeptAndChecked) {
    const auto createConfigured = [&](const std::string& name, const ServiceConfig& config) {
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(kScManagerAllAccess, manager.Out())) return error;
        return control_.CreateConfigured(manager.Get(), name, kServiceAllAccess, config, service.Out());
    };
    const ServiceConfig driver{kServiceKernelDriver, kServiceDemandStart, 0, "/bin/true", "Driver", {"BFE", "TcpIp"}};
    ASSERT_EQ(createConfigured("Configured", driver), 0u);
    process_.reset();
    StartManager();
    ServiceConfig read;
    ASSERT_EQ(WithService("Configured", [&](ServiceControlHandle service) { return control_.QueryConfig(service, read); }),
              0u);
    EXPECT_EQ(read.errorControl, 0u);
    EXPECT_EQ(read.dependencies, driver.dependencies);

    ServiceConfig changed = driver;
    changed.dependencies.clear();
    changed.errorControl = kServiceErrorNormal;
    ASSERT_EQ(WithService("Configured", [&](ServiceControlHandle service) { return control_.ChangeConfig(service, changed); }),
              0u);
    ASSERT_EQ(WithService("Configured", [&](ServiceControlHandle service) { return control_.QueryConfig(service, read); }),
              0u);
    EXPECT_TRUE(read.dependencies.empty());
    EXPECT_EQ(read.errorControl, kServiceErrorNormal);

    ServiceConfig badDependency = driver;
    badDependency.dependencies = {"a/b"};
    EXPECT_EQ(createConfigured("BadDependency", badDependency), 87u);
    ServiceConfig badErrorControl = driver;
    badErrorControl.errorControl = 7;
    EXPECT_EQ(createConfigured("BadErrorControl", badErrorControl), 87u);
}

TEST_F(ServiceManagerTest, BadRecordsAreRefused) {
    EXPECT_EQ(Create("a/b", kServiceWin32OwnProcess, "/bin/true"), 123u);
    EXPECT_EQ(Create("NoProgram", kServiceWin32OwnProcess, ""), 87u);
    EXPECT_EQ(Create("BadType", 0x20, "/bin/true"), 87u);
}

}  // namespace
}  // namespace qvsky::platform
