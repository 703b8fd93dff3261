// The control side against the backend's real manager (Wine's service control manager, or the
// stand-in one) with the small test service: install, start, query, stop, change the start type,
// delete. Each backend's test file provides the manager and the test service's command line. The
// wait for a service's status runs on the fake manager in virtual time.
#include "platform/service_control/service_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/testing/service_manager_for_test.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {

// Per backend: the command line that runs the test service as `name`.
std::string TestServiceCommandLine(const std::string& name);

namespace {

using namespace std::chrono_literals;

// Wine and the stand-in both settle a start or a stop well within this.
bool WaitForState(IServiceControl& control, ServiceControlHandle service, uint32_t state) {
    // A query that fails does not end the wait. Up to 300 polls 20 ms apart come to about six
    // seconds of sleep, plus query time.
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
        // managerProcess_ keeps what ServiceManagerForTest returns alive for the whole fixture. A
        // failed ASSERT stops the test, but TearDown still runs.
        managerProcess_ = test::ServiceManagerForTest();
        ASSERT_EQ(control_.OpenManager(kScManagerAllAccess, manager_.Out()), 0u);
    }
    // Whatever a failed test left behind goes, since Wine starts leftovers again at its next start.
    void TearDown() override {
        ScopedServiceControlHandle service(control_);
        // Open succeeds only if a test left its service behind. Stop and delete errors are
        // ignored, since the service may already be stopped. A null manager means SetUp failed and
        // there is nothing to reach.
        if (manager_.Get() != nullptr && control_.Open(manager_.Get(), name_, kServiceAllAccess, service.Out()) == 0) {
            ServiceStatusProcess status;
            control_.Control(service.Get(), kServiceControlStop, status);
            WaitForState(control_, service.Get(), kServiceStopped);
            control_.Delete(service.Get());
        }
    }

    // Members are built in declaration order, so control_ is bound before manager_ uses it. They
    // are destroyed in reverse, so manager_ is closed before managerProcess_ is released.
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
    // A failed Create leaves the handle null, so closing duplicate at scope end does nothing.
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
    // Stopping a service that was never started answers kErrorServiceNotActive and must not change
    // it.
    EXPECT_EQ(control_.Control(service.Get(), kServiceControlStop, status), kErrorServiceNotActive);

    ASSERT_EQ(control_.Start(service.Get(), {}), 0u);
    ASSERT_TRUE(WaitForState(control_, service.Get(), kServiceRunning));
    ASSERT_EQ(control_.QueryStatus(service.Get(), status), 0u);
    EXPECT_NE(status.processId, 0u);
    EXPECT_EQ(QueryServiceProcessId(control_, name_), status.processId);
    // A second start of a running service answers kErrorServiceAlreadyRunning.
    EXPECT_EQ(control_.Start(service.Get(), {}), kErrorServiceAlreadyRunning);

    EXPECT_EQ(control_.Control(service.Get(), kServiceControlStop, status), 0u);
    EXPECT_TRUE(WaitForState(control_, service.Get(), kServiceStopped));

    ASSERT_EQ(control_.ChangeStartType(service.Get(), kServiceDisabled), 0u);
    ASSERT_EQ(control_.QueryConfig(service.Get(), config), 0u);
    EXPECT_EQ(config.startType, kServiceDisabled);
    // Once disabled, the service refuses to start with kErrorServiceDisabled.
    EXPECT_EQ(control_.Start(service.Get(), {}), kErrorServiceDisabled);

    ASSERT_EQ(control_.Delete(service.Get()), 0u);
}

// Dependencies are written as given; Wine's manager stores them but reads back none, so their
// round trip is checked against the stand-in manager only (service_control_linux_test.cpp).
TEST_F(ServiceControlTest, TheWholeConfigurationIsCreatedReadAndChanged) {
    // Error control 0 is written on purpose and checked when read back.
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
    // The first path is quoted and holds backslashes and spaces, so it checks that the path comes
    // back verbatim.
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

// The fake clock, whose every pause moves the fake service on to its next state: 0 takes the
// service away, so that the next query fails.
class StateScriptClock final : public IClock {
public:
    StateScriptClock(FakeServiceControl& control, ServiceControlHandle service, std::vector<uint32_t> states)
        : control_(control), service_(service), states_(std::move(states)) {
        // The first state applies before any query, so states must not be empty.
        control_.SetState(kServiceName, states_.front());
    }

    int64_t UnixSeconds() override { return clock.UnixSeconds(); }
    std::chrono::milliseconds Monotonic() override { return clock.Monotonic(); }
    void SleepFor(std::chrono::milliseconds duration) override {
        clock.SleepFor(duration);
        // Each pause moves one state on and stops at the last. For {pending, running}, the first
        // query sees pending and every query after the first pause sees running.
        next_ = std::min(next_ + 1, states_.size() - 1);
        if (states_[next_] == 0) {
            // Delete through the fake is itself a counted call, so removals lets the test take it
            // out of the query count.
            control_.Delete(service_);
            ++removals;
        } else {
            control_.SetState(kServiceName, states_[next_]);
        }
    }
    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
        return clock.WaitFor(condition, lock, timeout, ready);
    }

    static constexpr const char* kServiceName = "QVSkyWaited";
    FakeClock clock;
    uint32_t removals = 0;  // the clock's own calls of the manager, beside the wait's queries

private:
    FakeServiceControl& control_;
    ServiceControlHandle service_;
    std::vector<uint32_t> states_;
    size_t next_ = 0;
};

// The expected counts follow from the polling. kByCount pauses after each of its three queries,
// 1500 ms in all. kBeforeQuery queries at 0, 250, 500 and 750 ms, then pauses to 1000 ms and
// stops. kAfterQuery also queries at 1000 ms, five queries, before seeing the limit reached.
TEST(WaitForServiceStatusTest, QueriesAsThePollingSaysUntilTheCheckAnswers) {
    constexpr ServiceStatusPolling kByCount{.pause = 500ms, .queries = 3};
    constexpr ServiceStatusPolling kBeforeQuery{.pause = 250ms, .limit = 1000ms};
    constexpr ServiceStatusPolling kAfterQuery{.pause = 250ms, .limit = 1000ms, .boundAfterQuery = true};
    constexpr uint32_t kPending = kServiceStartPending;
    constexpr uint32_t kGone = 0;
    struct Case {
        const char* name;
        ServiceStatusPolling polling;
        std::vector<uint32_t> states;  // at the first query, then after each pause (the last stays)
        std::optional<uint32_t> answer;
        uint32_t queries;
        std::chrono::milliseconds slept;
    } cases[] = {
        {"running at once", kByCount, {kServiceRunning}, 0, 1, 0ms},
        {"running after pending", kAfterQuery, {kPending, kPending, kServiceRunning}, 0, 3, 500ms},
        {"the check's own answer", kBeforeQuery, {kPending, kServiceStopped}, kErrorServiceNotActive, 2, 250ms},
        {"pending past the count: each query has its pause", kByCount, {kPending}, std::nullopt, 3, 1500ms},
        {"pending past the limit, looked at before each query", kBeforeQuery, {kPending}, std::nullopt, 4, 1000ms},
        {"pending past the limit, looked at after each query", kAfterQuery, {kPending}, std::nullopt, 5, 1000ms},
        {"a failed query ends the wait", kAfterQuery, {kPending, kGone}, kErrorServiceDoesNotExist, 2, 250ms},
    };
    // Running answers 0 and stopped answers kErrorServiceNotActive; any other state gives nullopt,
    // so the wait goes on.
    const ServiceStatusCheck runningOrStopped = [](const ServiceStatusProcess& status) -> std::optional<uint32_t> {
        if (status.currentState == kServiceRunning) return 0;
        if (status.currentState == kServiceStopped) return kErrorServiceNotActive;
        return std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceControl control;
        // Each case builds a fresh fake, so counts, states and deletions do not carry over between
        // cases.
        control.Add(StateScriptClock::kServiceName);
        ScopedServiceControlHandle manager(control);
        ASSERT_EQ(control.OpenManager(kScManagerConnect, manager.Out()), 0u);
        ScopedServiceControlHandle service(control);
        ASSERT_EQ(control.Open(manager.Get(), StateScriptClock::kServiceName, kServiceQueryStatus, service.Out()), 0u);
        StateScriptClock clock(control, service.Get(), c.states);
        // Taken after OpenManager and Open, so only the wait's own calls, plus the clock's
        // removals, fall after it.
        const uint32_t before = control.Calls();

        EXPECT_EQ(WaitForServiceStatus(control, clock, service.Get(), c.polling, runningOrStopped), c.answer);
        // In "a failed query ends the wait", the second query meets the deleted service and gets
        // kErrorServiceDoesNotExist: two queries and one 250 ms pause.
        EXPECT_EQ(control.Calls() - before - clock.removals, c.queries);
        EXPECT_EQ(clock.clock.Monotonic(), c.slept);
    }
}

}  // namespace
}  // namespace qvsky::platform
