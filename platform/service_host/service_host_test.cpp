// The service side on both backends: a process that the service manager did not start cannot
// connect its dispatcher (kErrorFailedServiceControllerConnect) and never runs the service's main.
#include "platform/service_host/service_host.h"

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(ServiceHostContractTest, ADispatcherOutsideTheServiceManagerFails) {
    // Wine's first dispatcher call after its server starts may wait and then report success: a
    // child process makes that call first.
    const test::OwnedHandle warmUp(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_SERVICE_NAME), {test::UniqueName("QVSkyWarmUp")}));
    ASSERT_TRUE(IsUsableHandle(warmUp.get()));
    WaitForProcessExit(warmUp.get(), 30'000);

    bool mainRan = false;
    uint32_t error = 0;
    EXPECT_FALSE(SystemServiceHost().RunDispatcher(
        u"QVSkyPlatformTest", [&](const std::vector<std::u16string>&) { mainRan = true; }, error));
    EXPECT_EQ(error, kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(mainRan);
}

}  // namespace
}  // namespace qvsky::platform
