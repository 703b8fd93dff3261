// The control side against the backend's real manager (Wine's service control manager, or the
// stand-in one) with the small test service: install, start, query, stop, change the start type,
// delete. Each backend's test file provides the manager and the test service's command line.
#include "platform/service_control/service_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/testing/service_manager_for_test.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {

// Per backend: the command line that runs the test service as `name`.
std::string TestServiceCommandLine(const std::string& name);

namespace {

using namespace std::chrono_literals;

// Wine and the stand-in both settle a start or a stop well within this.
bool WaitForState(IServiceControl& control, ServiceControlHandle service, uint32_t state) {
    for (int i = 0; i < 300; ++i) {
        ServiceStatusProcess status;
        if (control.QueryStatus(service, status) == 0 && status.currentState == state) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class ServiceControlTest : public testing::Test {
protected:
    void SetUp() override {
        managerProcess_ = test::ServiceManagerForTest();
        ASSERT_EQ(control_.OpenManager(kScManagerAllAccess, manager_.Out()), 0u);
    }
    // Whatever a failed test left behind goes, since Wine starts leftovers again at its next start.
    void TearDown() override {
        ScopedServiceControlHandle service(control_);
        if (manager_.Get() != nullptr && control_.Open(manager_.Get(), name_, kServiceAllAccess, service.Out()) == 0) {
            ServiceStatusProcess status;
            control_.Control(service.Get(), kServiceControlStop, status);
            WaitForState(control_, service.Get(), kServiceStopped);
            control_.Delete(service.Get());
        }
    }

    IServiceControl& control_ = SystemServiceControl();
    std::shared_ptr<void> managerProcess_;
    ScopedServiceControlHandle manager_{control_};
    const std::string name_ = test::UniqueName("QVSkyTestService");
};

TEST_F(ServiceControlTest, InstallsStartsStopsReconfiguresAndDeletesAService) {
    ScopedServiceControlHandle service(control_);
    ASSERT_EQ(control_.Create(manager_.Get(), name_, name_, kServiceAllAccess, kServiceWin32OwnProcess,
                              kServiceDemandStart, TestServiceCommandLine(name_), service.Out()),
              0u);
    ScopedServiceControlHandle duplicate(control_);
    EXPECT_EQ(control_.Create(manager_.Get(), name_, name_, kServiceAllAccess, kServiceWin32OwnProcess,
                              kServiceDemandStart, TestServiceCommandLine(name_), duplicate.Out()),
              kErrorServiceExists);

    ServiceConfig config;
    ASSERT_EQ(control_.QueryConfig(service.Get(), config), 0u);
    EXPECT_EQ(config.serviceType, kServiceWin32OwnProcess);
    EXPECT_EQ(config.startType, kServiceDemandStart);

    ServiceStatusProcess status;
    ASSERT_EQ(control_.QueryStatus(service.Get(), status), 0u);
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(QueryServiceProcessId(control_, name_), std::nullopt) << "a stopped service has no process";
    EXPECT_EQ(control_.Control(service.Get(), kServiceControlStop, status), kErrorServiceNotActive);

    ASSERT_EQ(control_.Start(service.Get(), {}), 0u);
    ASSERT_TRUE(WaitForState(control_, service.Get(), kServiceRunning));
    ASSERT_EQ(control_.QueryStatus(service.Get(), status), 0u);
    EXPECT_NE(status.processId, 0u);
    EXPECT_EQ(QueryServiceProcessId(control_, name_), status.processId);
    EXPECT_EQ(control_.Start(service.Get(), {}), kErrorServiceAlreadyRunning);

    EXPECT_EQ(control_.Control(service.Get(), kServiceControlStop, status), 0u);
    EXPECT_TRUE(WaitForState(control_, service.Get(), kServiceStopped));

    ASSERT_EQ(control_.ChangeStartType(service.Get(), kServiceDisabled), 0u);
    ASSERT_EQ(control_.QueryConfig(service.Get(), config), 0u);
    EXPECT_EQ(config.startType, kServiceDisabled);
    EXPECT_EQ(control_.Start(service.Get(), {}), kErrorServiceDisabled);

    ASSERT_EQ(control_.Delete(service.Get()), 0u);
}

// Dependencies are written as given; Wine's manager stores them but reads back none, so their
// round trip is checked against the stand-in manager only (service_control_linux_test.cpp).
TEST_F(ServiceControlTest, TheWholeConfigurationIsCreatedReadAndChanged) {
    const ServiceConfig created{kServiceKernelDriver,          kServiceDemandStart, 0,
                                TestServiceCommandLine(name_), "QVSky test driver", {"Tcpip", "QVSkyTestDependency"}};
    ScopedServiceControlHandle service(control_);
    ASSERT_EQ(control_.CreateConfigured(manager_.Get(), name_, kServiceAllAccess, created, service.Out()), 0u);
    ServiceConfig read;
    ASSERT_EQ(control_.QueryConfig(service.Get(), read), 0u);
    EXPECT_EQ(read.serviceType, created.serviceType);
    EXPECT_EQ(read.errorControl, 0u);
    EXPECT_EQ(read.displayName, created.displayName);

    const ServiceConfig changed{kServiceKernelDriver,         kServiceDisabled,
                                kServiceErrorNormal,          TestServiceCommandLine(name_ + "x"),
                                "QVSky test driver, changed", {}};
    ASSERT_EQ(control_.ChangeConfig(service.Get(), changed), 0u);
    ASSERT_EQ(control_.QueryConfig(service.Get(), read), 0u);
    EXPECT_EQ(read.startType, kServiceDisabled);
    EXPECT_EQ(read.errorControl, kServiceErrorNormal);
    EXPECT_EQ(read.binaryPath, changed.binaryPath);
    EXPECT_EQ(read.displayName, changed.displayName);
    ASSERT_EQ(control_.Delete(service.Get()), 0u);
}

// The start type and the image path change together; type, error control and display name stay.
TEST_F(ServiceControlTest, StartTypeAndImagePathChangeAloneTogether) {
    const ServiceConfig created{kServiceWin32OwnProcess,       kServiceDemandStart,  kServiceErrorNormal,
                                TestServiceCommandLine(name_), "QVSky test service", {}};
    ScopedServiceControlHandle service(control_);
    ASSERT_EQ(control_.CreateConfigured(manager_.Get(), name_, kServiceAllAccess, created, service.Out()), 0u);
    struct Change {
        uint32_t startType;
        std::string binaryPath;
    };
    const Change changes[] = {
        {kServiceAutoStart, "\"C:\\Program Files\\QVSky\\QVSkyAPI.exe\""},
        {kServiceDemandStart, TestServiceCommandLine(name_)},
        {kServiceDisabled, TestServiceCommandLine(name_ + " with spaces")},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.binaryPath);
        ASSERT_EQ(control_.ChangeStartTypeAndPath(service.Get(), change.startType, change.binaryPath), 0u);
        ServiceConfig read;
        ASSERT_EQ(control_.QueryConfig(service.Get(), read), 0u);
        EXPECT_EQ(read.startType, change.startType);
        EXPECT_EQ(read.binaryPath, change.binaryPath);
        EXPECT_EQ(read.serviceType, created.serviceType);
        EXPECT_EQ(read.errorControl, created.errorControl);
        EXPECT_EQ(read.displayName, created.displayName);
    }
    ASSERT_EQ(control_.Delete(service.Get()), 0u);
}

TEST_F(ServiceControlTest, AMissingServiceCannotBeOpened) {
    ScopedServiceControlHandle service(control_);
    EXPECT_EQ(control_.Open(manager_.Get(), name_, kServiceQueryStatus, service.Out()), kErrorServiceDoesNotExist);
    EXPECT_EQ(service.Get(), nullptr);
    EXPECT_EQ(QueryServiceProcessId(control_, name_), std::nullopt);
}

}  // namespace
}  // namespace qvsky::platform
