#include "service/core/agent_service_host.h"

#include <gtest/gtest.h>

#include "platform/service_host/service_host_fake.h"
#include "platform/file/file.h"
#include "service/common/settings/config_document.h"
#include "service/core/testing/agent_service_rig.h"

namespace qvsky::service {
namespace {

using platform::FakeServiceHost;
using platform::ServiceControlEvent;
using testing::AgentServiceRig;

// A host on the rig's fakes whose start fails: the configuration file cannot be protected.
struct FailingStartRig {
    FailingStartRig() {
        started = platform::AppendToFile(rig.folder.Utf8(std::string(kConfigFileName)), "{}");
        rig.protection.SetResult({platform::FileProtectionStatus::ApplyFailed, 5});
    }
    AgentServiceRig rig;
    FakeServiceHost& manager = rig.host;
    bool started = false;
};

TEST(AgentServiceHostTest, DispatcherOutsideAServiceManagerFailsWithItsError) {
    AgentServiceRig rig;
    FakeServiceHost& manager = rig.host;
    manager.dispatcherError = 1063;
    AgentServiceHost host(u"QVSkyAPI", manager, rig.Environment());
    EXPECT_FALSE(host.Run());
    EXPECT_EQ(host.DispatcherError(), 1063u);
    EXPECT_TRUE(manager.Statuses().empty());
}

// A failed start reports its start, then stops with the service-specific error, and never reports
// running.
TEST(AgentServiceHostTest, FailedStartEndsStoppedWithServiceSpecificError) {
    FailingStartRig failing;
    ASSERT_TRUE(failing.started);
    FakeServiceHost& manager = failing.manager;
    AgentServiceHost host(u"QVSkyAPI", manager, failing.rig.Environment());
    ASSERT_TRUE(host.Run());
    EXPECT_EQ(manager.RegisteredName(), u"QVSkyAPI");

    struct Expected {
        uint32_t state, exitCode, checkPoint, waitHint;
    };
    const Expected expected[] = {
        {platform::kServiceStartPending, 0, 1, 0},
        {platform::kServiceStartPending, 0, 2, 3000},
        {platform::kServiceStopped, platform::kErrorServiceSpecificError, 0, 0},
    };
    const auto statuses = manager.Statuses();
    ASSERT_EQ(statuses.size(), std::size(expected));
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i].serviceType, platform::kServiceWin32OwnProcess);
        EXPECT_EQ(statuses[i].controlsAccepted, platform::kServiceAcceptStop | platform::kServiceAcceptSessionChange);
        EXPECT_EQ(statuses[i].currentState, expected[i].state);
        EXPECT_EQ(statuses[i].win32ExitCode, expected[i].exitCode);
        EXPECT_EQ(statuses[i].serviceSpecificExitCode, 0u);
        EXPECT_EQ(statuses[i].checkPoint, expected[i].checkPoint);
        EXPECT_EQ(statuses[i].waitHint, expected[i].waitHint);
    }
}

TEST(AgentServiceHostTest, ControlsDuringTheRun) {
    FailingStartRig failing;
    ASSERT_TRUE(failing.started);
    FakeServiceHost& manager = failing.manager;
    manager.controlsDuringRun = {
        {platform::kServiceControlSessionChange, 5, 2},
        {platform::kServiceControlInterrogate, 0, 0},
        {platform::kServiceControlPause, 0, 0},
        {platform::kServiceControlShutdown, 0, 0},
        {0x80, 0, 0},
    };
    AgentServiceHost host(u"QVSkyAPI", manager, failing.rig.Environment());
    ASSERT_TRUE(host.Run());
    // Session change and interrogate answer 0 even while starting, without a report; pause,
    // shutdown and unknown controls are not implemented.
    EXPECT_EQ(manager.ControlResults(), (std::vector<uint32_t>{0, 0, 120, 120, 120}));
    EXPECT_EQ(manager.Statuses().size(), 3u);
}

TEST(AgentServiceHostTest, ControlAfterTheRunEndedFindsNoHost) {
    FailingStartRig failing;
    ASSERT_TRUE(failing.started);
    FakeServiceHost& manager = failing.manager;
    AgentServiceHost host(u"QVSkyAPI", manager, failing.rig.Environment());
    ASSERT_TRUE(host.Run());
    EXPECT_EQ(manager.SendControl({platform::kServiceControlSessionChange, 5, 2}), 120u);
}

TEST(AgentServiceHostTest, FailedRegistrationReportsNothing) {
    AgentServiceRig rig;
    FakeServiceHost& manager = rig.host;
    manager.refuseRegistration = true;
    AgentServiceHost host(u"QVSkyAPI", manager, rig.Environment());
    EXPECT_TRUE(host.Run());
    EXPECT_TRUE(manager.Statuses().empty());
}

TEST(RunServiceLifecycleTest, StepsRunInOrderAndAThrowingStartFails) {
    struct Case {
        const char* name;
        bool startThrows;
        bool started;
        std::string steps;
    };
    const Case cases[] = {
        {"Started", false, true, "0 1 2 3 4 5 6"},
        {"StartCheckFalse", false, false, "0 1 2 7"},
        {"StartThrows", true, true, "0 1 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string steps;
        auto step = [&](const char* n) { steps += steps.empty() ? n : std::string(" ") + n; };
        ServiceLifecycleCallbacks callbacks;
        callbacks.reportStartPending = [&] { step("0"); };
        callbacks.start = [&] {
            step("1");
            if (c.startThrows) throw std::runtime_error("failed to harden service configuration file ACL");
        };
        callbacks.started = [&] {
            step("2");
            return c.started;
        };
        callbacks.reportRunning = [&] { step("3"); };
        callbacks.runWorkLoop = [&] { step("4"); };
        callbacks.shutdown = [&] { step("5"); };
        callbacks.reportStopped = [&] { step("6"); };
        callbacks.reportStartFailed = [&] { step("7"); };
        RunServiceLifecycle(callbacks);
        EXPECT_EQ(steps, c.steps);
    }
}

}  // namespace
}  // namespace qvsky::service
