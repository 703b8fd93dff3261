/*
 * Runs AgentServiceHost against the fake service manager: a dispatcher that fails, a run whose
 * start fails, controls during and after that run, and a refused registration. It also traces the
 * two lifecycle helpers, RunServiceLifecycle and RunStartSteps, through strings of step names. The
 * failing-start rig makes each run end on its own without a stop, so Run returns after the whole
 * life of one service.
 */
#include "service/core/agent_service_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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
        // An empty JSON object gives the protection step a file to work on; started records
        // whether the write succeeded, and each test asserts it before going on.
        started = platform::AppendToFile(rig.folder.Utf8(std::string(kConfigFileName)), "{}");
        // Protection that fails with error 5 makes the start refuse, so the run ends without
        // reporting RUNNING.
        rig.protection.SetResult({platform::FileProtectionStatus::ApplyFailed, 5});
    }
    AgentServiceRig rig;
    // Binds to the rig's fake manager; rig is declared first, so it exists when this reference is
    // bound.
    FakeServiceHost& manager = rig.host;
    bool started = false;
};

// Also a failure without an error number is a failure, not a run.
TEST(AgentServiceHostTest, DispatcherOutsideAServiceManagerFailsWithItsError) {
    // A real error number and 0: in both cases Run must return false and pass the number on
    // unchanged.
    for (const uint32_t error : {1063u, 0u}) {
        SCOPED_TRACE(error);
        AgentServiceRig rig;
        FakeServiceHost& manager = rig.host;
        manager.dispatcherError = error;
        AgentServiceHost host(u"QVSkyAPI", manager, rig.Environment());
        EXPECT_FALSE(host.Run());
        EXPECT_EQ(host.DispatcherError(), error);
        // No service entry ran, so nothing was reported.
        EXPECT_TRUE(manager.Statuses().empty());
    }
}

// A failed start reports its start, then stops with the service-specific error, and never reports
// running.
TEST(AgentServiceHostTest, FailedStartEndsStoppedWithServiceSpecificError) {
    FailingStartRig failing;
    ASSERT_TRUE(failing.started);
    FakeServiceHost& manager = failing.manager;
    AgentServiceHost host(u"QVSkyAPI", manager, failing.rig.Environment());
    // Run is true because the dispatcher itself ran; the failed start shows only in the reports.
    ASSERT_TRUE(host.Run());
    EXPECT_EQ(manager.RegisteredName(), u"QVSkyAPI");

    struct Expected {
        uint32_t state, exitCode, checkPoint, waitHint;
    };
    // Two start-pending reports with check points 1 and 2, the second hinting 3000 ms, then
    // STOPPED with the service-specific error; serviceSpecificExitCode stays 0 throughout.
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
        // Every report, STOPPED included, lists stop and session change as accepted.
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
    // Each event's three fields are the control and two more values; the fake delivers these while
    // the start is still under way.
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
    // Only the three lifecycle reports: none of the five controls added one.
    EXPECT_EQ(manager.Statuses().size(), 3u);
}

TEST(AgentServiceHostTest, ControlAfterTheRunEndedFindsNoHost) {
    FailingStartRig failing;
    ASSERT_TRUE(failing.started);
    FakeServiceHost& manager = failing.manager;
    AgentServiceHost host(u"QVSkyAPI", manager, failing.rig.Environment());
    ASSERT_TRUE(host.Run());
    // The run's host is gone by now, so the weak pointer cannot be locked and the handler answers
    // kErrorCallNotImplemented, the 120 seen here.
    EXPECT_EQ(manager.SendControl({platform::kServiceControlSessionChange, 5, 2}), 120u);
}

TEST(AgentServiceHostTest, FailedRegistrationReportsNothing) {
    AgentServiceRig rig;
    FakeServiceHost& manager = rig.host;
    manager.refuseRegistration = true;
    AgentServiceHost host(u"QVSkyAPI", manager, rig.Environment());
    // A refused registration still counts as a dispatcher run, so Run is true, but no service
    // entry ran to report anything.
    EXPECT_TRUE(host.Run());
    EXPECT_TRUE(manager.Statuses().empty());
}

TEST(RunServiceLifecycleTest, StepsRunInOrderAndAThrowingStartFails) {
    struct Case {
        const char* name;
        std::function<void()> toss;  // thrown by the start; empty: none
        bool started;
        std::string steps;
    };
    // The steps are 0 report start pending, 1 start, 2 start check, 3 report running, 4 work loop,
    // 5 shutdown, 6 report stopped and 7 report start failed. A false check goes from 2 to 7, and
    // a throw goes from 1 straight to 7, skipping the check; both kinds of exception are handled
    // alike.
    const Case cases[] = {
        {"Started", nullptr, true, "0 1 2 3 4 5 6"},
        {"StartCheckFalse", nullptr, false, "0 1 2 7"},
        {"StartThrows", [] { throw std::runtime_error("failed to harden service configuration file ACL"); }, true,
         "0 1 7"},
        {"StartThrowsANonStandardException", [] { throw 42; }, true, "0 1 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string steps;
        // Appends the step name, with a space before every name except the first.
        auto step = [&](const char* n) { steps += steps.empty() ? n : std::string(" ") + n; };
        ServiceLifecycleCallbacks callbacks;
        callbacks.reportStartPending = [&] { step("0"); };
        callbacks.start = [&] {
            step("1");
            if (c.toss) c.toss();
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

// Whatever a start step throws: logged, every clean-up run in order, and the same exception on. A
// clean-up that throws ends the clean-ups.
TEST(RunStartStepsTest, AnyExceptionRunsTheCleanUpsAndGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> tossInStart;    // thrown by the second start step
        std::function<void()> tossInCleanUp;  // thrown by the second clean-up; empty: none
        std::string steps;
        std::vector<std::string> lines;
    };
    // Each case throws from s2, so s3 never runs. A throwing second clean-up stops c3 and adds a
    // second log line; a thrown non-standard value is logged as unknown exception.
    const Case cases[] = {
        {"Standard",
         [] { throw std::runtime_error("pipe taken"); },
         nullptr,
         "s1 s2 c1 c2 c3",
         {"Exception in OnStart: pipe taken"}},
        {"NonStandard", [] { throw 42; }, nullptr, "s1 s2 c1 c2 c3", {"Exception in OnStart: unknown exception"}},
        {"CleanUpThrowsNonStandard",
         [] { throw 42; },
         [] { throw 7; },
         "s1 s2 c1 c2",
         {"Exception in OnStart: unknown exception", "Exception during OnStart cleanup: unknown exception"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string steps;
        std::vector<std::string> lines;
        auto step = [&](const char* n) { steps += steps.empty() ? n : std::string(" ") + n; };
        StartSteps startSteps;
        startSteps.start[0] = [&] { step("s1"); };
        startSteps.start[1] = [&] {
            step("s2");
            // Every case sets tossInStart, so it is called without a check.
            c.tossInStart();
        };
        startSteps.start[2] = [&] { step("s3"); };
        startSteps.cleanUp[0] = [&] { step("c1"); };
        startSteps.cleanUp[1] = [&] {
            step("c2");
            if (c.tossInCleanUp) c.tossInCleanUp();
        };
        startSteps.cleanUp[2] = [&] { step("c3"); };
        startSteps.log = [&](const std::string& line) { lines.push_back(line); };
        // RunStartSteps must pass the exception on after its clean-ups, whatever was thrown.
        bool rethrown = false;
        try {
            RunStartSteps(startSteps);
        } catch (...) {
            rethrown = true;
        }
        EXPECT_TRUE(rethrown);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace qvsky::service
