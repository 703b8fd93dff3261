// The start and stop sequences on recorded steps: their order, the identity check and the
// configuration handed to the listener.
#include "service/core/runtime_lifecycle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"
#include "service/common/settings/config_manager.h"

namespace qvsky::service {
namespace {

// A valid identity: 64 lowercase hex digits.
const std::string kIdentity(64, 'a');

// Builds start and shutdown steps that record their names in order, so each test can compare the
// sequence the lifecycle ran against an expected list; the log callback collects the log lines.
class RuntimeLifecycleTest : public testing::Test {
protected:
    // The identity step returns the given string unchecked, so invalid identities reach the
    // lifecycle's own check; storeIdentity records "store " plus the value to show which identity
    // was stored.
    RuntimeStartSteps StartSteps(std::string identity) {
        RuntimeStartSteps steps;
        steps.startDriverManager = [this] { order.push_back("driver manager"); };
        steps.identity = [this, identity] {
            order.push_back("identity");
            return identity;
        };
        steps.listener = [this](const RuntimeConfigState&) { order.push_back("listener"); };
        steps.storeIdentity = [this](const std::string& stored) { order.push_back("store " + stored); };
        steps.setRunningFlags = [this] { order.push_back("flags"); };
        steps.startNotificationWorker = [this] { order.push_back("worker"); };
        return steps;
    }

    // endsInTime is what waitForWorkerEnd returns and joinable is what workerJoinable returns; the
    // joinable check records nothing, so only the steps that act show up in order.
    RuntimeShutdownSteps ShutdownSteps(bool endsInTime, bool joinable) {
        RuntimeShutdownSteps steps;
        steps.clearRunningFlags = [this] { order.push_back("clear"); };
        steps.cancelRequests = [this] { order.push_back("cancel"); };
        steps.stopMonitorAndDriverManager = [this] { order.push_back("stop monitor and driver manager"); };
        steps.waitForWorkerEnd = [this, endsInTime] {
            order.push_back("wait");
            return endsInTime;
        };
        steps.workerJoinable = [joinable] { return joinable; };
        steps.joinWorker = [this] { order.push_back("join"); };
        steps.destroyWorker = [this] { order.push_back("destroy"); };
        steps.reportStopPending = [this] { order.push_back("stop pending"); };
        return steps;
    }

    std::vector<std::string> order;
    std::vector<std::string> log;
    // A null coordinator means every start through this fixture skips the listener and logs that
    // no configuration was loaded.
    RuntimeLifecycle lifecycle{nullptr, [this](const std::string& line) { log.push_back(line); }};
};

struct IdentityCase {
    const char* name;
    std::string identity;
    bool valid;
};

class ComputerIdentityCheckTest : public RuntimeLifecycleTest, public testing::WithParamInterface<IdentityCase> {};

// Checks the validator directly and then through Start: a valid identity runs all five steps,
// while an invalid one throws runtime_error.
TEST_P(ComputerIdentityCheckTest, OnlySixtyFourHexDigitsAreStored) {
    const IdentityCase& c = GetParam();
    EXPECT_EQ(IsValidComputerIdentity(c.identity), c.valid);
    if (c.valid) {
        lifecycle.Start(StartSteps(c.identity));
        EXPECT_EQ(order,
                  (std::vector<std::string>{"driver manager", "identity", "store " + c.identity, "flags", "worker"}));
        return;
    }
    try {
        lifecycle.Start(StartSteps(c.identity));
        ADD_FAILURE() << "the start went on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Computer identity generation returned invalid data");
    }
    // The start stops right after the identity step: nothing is stored, the flags and worker are
    // not touched, and the rejection is logged.
    EXPECT_EQ(order, (std::vector<std::string>{"driver manager", "identity"}));
    EXPECT_FALSE(log.empty());
}

// Valid cases cover both letter cases; invalid ones are off by one in length, use "g" just past
// the hex range, are empty, or end in a blank.
const IdentityCase kIdentityCases[] = {
    {"LowerCase", std::string(64, 'f'), true},
    {"UpperCase", std::string(32, 'A') + std::string(32, '9'), true},
    {"SixtyThreeDigits", std::string(63, 'a'), false},
    {"SixtyFiveDigits", std::string(65, 'a'), false},
    {"LetterAfterF", std::string(63, 'a') + "g", false},
    {"Empty", "", false},
    {"TrailingBlank", std::string(63, 'a') + " ", false},
};

// Names each instance after the case's name field, so failures are reported under names such as
// LetterAfterF.
INSTANTIATE_TEST_SUITE_P(Identities, ComputerIdentityCheckTest, testing::ValuesIn(kIdentityCases),
                         [](const auto& named) { return std::string(named.param.name); });

// Runs once without the provider and once without the store; either one missing throws
// invalid_argument.
TEST_F(RuntimeLifecycleTest, BothIdentityStepsAreRequired) {
    for (const bool dropProvider : {true, false}) {
        SCOPED_TRACE(dropProvider ? "no provider" : "no store");
        RuntimeStartSteps steps = StartSteps(kIdentity);
        if (dropProvider) {
            steps.identity = nullptr;
        } else {
            steps.storeIdentity = nullptr;
        }
        // Cleared on each loop turn so that the second turn's order is not appended to the
        // first's.
        order.clear();
        try {
            lifecycle.Start(steps);
            ADD_FAILURE() << "the start went on";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Computer identity callbacks are required");
        }
        // The driver manager has already started when the missing callback is found, since Start
        // runs it before the check.
        EXPECT_EQ(order, std::vector<std::string>{"driver manager"});
    }
}

// A throwing provider is rethrown as it is and its message is logged; order holds only the driver
// manager, because the throwing step records nothing.
TEST_F(RuntimeLifecycleTest, AFailingIdentityProviderIsLoggedAndPassedOn) {
    RuntimeStartSteps steps = StartSteps(kIdentity);
    steps.identity = []() -> std::string { throw std::runtime_error("no machine facts"); };
    EXPECT_THROW(lifecycle.Start(steps), std::runtime_error);
    EXPECT_EQ(order, std::vector<std::string>{"driver manager"});
    bool logged = false;
    for (const std::string& line : log) logged = logged || line.find("no machine facts") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The listener gets the configuration only when it could be loaded; a failed load does not stop
// the start.
TEST_F(RuntimeLifecycleTest, TheListenerGetsTheLoadedConfigurationAndAFailedLoadIsNoError) {
    // Three coordinators: one over a store loaded from a file, one with no store, and none at all;
    // only the first is expected to reach the listener.
    platform::test::TempFolder folder;
    const std::string path = folder.Utf8("config.json");
    ConfigManager store(nullptr, nullptr);
    RuntimeConfigCoordinator loaded(&store, path, {});
    RuntimeConfigCoordinator missingStore(nullptr, path, {});
    // The file is written and loaded before any start, so the loaded case can expect debugMode
    // true in the state handed on.
    ASSERT_TRUE(platform::AppendToFile(path, R"({"debugMode":true})"));
    ASSERT_TRUE(store.LoadConfig(path));

    struct Case {
        const char* name;
        RuntimeConfigCoordinator* coordinator;
        bool listened;
    } cases[] = {{"loaded", &loaded, true}, {"no store", &missingStore, false}, {"no coordinator", nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        order.clear();
        // With an empty log callback, Log skips it, so these starts log nothing.
        RuntimeLifecycle withConfig(c.coordinator, {});
        std::vector<RuntimeConfigState> states;
        RuntimeStartSteps steps = StartSteps(kIdentity);
        steps.listener = [&states](const RuntimeConfigState& state) { states.push_back(state); };
        withConfig.Start(steps);
        // ASSERT stops the case when the count is wrong, before states[0] would be read.
        ASSERT_EQ(states.size(), c.listened ? 1u : 0u);
        if (c.listened) {
            EXPECT_TRUE(states[0].debugMode);
        }
        // In every case the start reaches the worker, so a failed or absent load does not abort
        // it.
        EXPECT_EQ(order.back(), "worker");
    }
}

struct ShutdownCase {
    const char* name;
    bool endsInTime;
    bool joinable;
    std::vector<std::string> order;
};

class ShutdownOrderTest : public RuntimeLifecycleTest, public testing::WithParamInterface<ShutdownCase> {};

// Shutdown runs with the given wait result and joinability, and the recorded order is compared
// exactly.
TEST_P(ShutdownOrderTest, CancelsStopsWaitsThenJoins) {
    const ShutdownCase& c = GetParam();
    lifecycle.Shutdown(ShutdownSteps(c.endsInTime, c.joinable));
    EXPECT_EQ(order, c.order);
}

// A late worker adds "stop pending" between wait and join; without a joinable worker the sequence
// still waits but neither joins nor destroys.
const ShutdownCase kShutdownCases[] = {
    {"WorkerEndsInTime", true, true, {"clear", "cancel", "stop monitor and driver manager", "wait", "join", "destroy"}},
    {"WorkerLate",
     false,
     true,
     {"clear", "cancel", "stop monitor and driver manager", "wait", "stop pending", "join", "destroy"}},
    {"NoWorker", true, false, {"clear", "cancel", "stop monitor and driver manager", "wait"}},
};

INSTANTIATE_TEST_SUITE_P(Workers, ShutdownOrderTest, testing::ValuesIn(kShutdownCases),
                         [](const auto& named) { return std::string(named.param.name); });

// The wait step returns false here, yet Stop still joins: only joinability gates the join.
TEST_F(RuntimeLifecycleTest, TheStopAfterAFailedStartStopsTheDriverBeforeJoiningTheWorker) {
    for (const bool joinable : {true, false}) {
        SCOPED_TRACE(joinable ? "worker" : "no worker");
        order.clear();
        RuntimeStopSteps steps;
        steps.clearRunningFlags = [this] { order.push_back("clear"); };
        steps.workerJoinable = [joinable] { return joinable; };
        steps.waitForWorkerEnd = [this] {
            order.push_back("wait");
            return false;
        };
        steps.joinWorker = [this] { order.push_back("join"); };
        steps.stopMonitorAndDriverManager = [this] { order.push_back("stop monitor and driver manager"); };
        lifecycle.Stop(steps);
        // With no worker the sequence ends after stopping the driver, with no wait or join.
        const std::vector<std::string> expected =
            joinable ? std::vector<std::string>{"clear", "stop monitor and driver manager", "wait", "join"}
                     : std::vector<std::string>{"clear", "stop monitor and driver manager"};
        EXPECT_EQ(order, expected);
    }
}

}  // namespace
}  // namespace qvsky::service
