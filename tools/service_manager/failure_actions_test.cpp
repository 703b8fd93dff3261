// The count of a service's failures and the action each failure takes, over failure times the test
// chooses; and which process ends count as failures.
#include "tools/service_manager/failure_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsky::service_manager {
namespace {

using namespace std::chrono_literals;
using platform::kFailureCountNeverReset;
using platform::kScActionNone;
using platform::kScActionRestart;
using platform::kScActionRunCommand;
using platform::ServiceFailureAction;
using platform::ServiceFailureActions;

// Two restarts, after 30 s and then 60 s, followed by no action, so the third failure and every
// later one is left alone.
const std::vector<ServiceFailureAction> kNormalActions = {
    {kScActionRestart, 30'000}, {kScActionRestart, 60'000}, {kScActionNone, 0}};

// Each case pairs a configuration and a series of failure times with the action expected for each
// failure, index by index.
struct CountCase {
    const char* name;
    ServiceFailureActions configured;
    // Offsets from a fixed start; the reset period is measured between consecutive offsets.
    std::vector<std::chrono::seconds> failures;  // since the first one
    std::vector<ServiceFailureAction> taken;
};

// In "QuietPeriodCountsFromTheLastFailure", the 3000 s gaps are each shorter than 3600 s, so the
// count reaches 3 although 6000 s pass in all.
const CountCase kCountCases[] = {
    {"NthFailureTakesNthAction",
     {3600, "", "", kNormalActions},
     {0s, 40s, 200s},
     {{kScActionRestart, 30'000}, {kScActionRestart, 60'000}, {kScActionNone, 0}}},
    {"LaterFailuresRepeatTheLastAction",
     {3600, "", "", {{kScActionRestart, 100}, {kScActionRestart, 200}}},
     {0s, 1s, 2s, 3s},
     {{kScActionRestart, 100}, {kScActionRestart, 200}, {kScActionRestart, 200}, {kScActionRestart, 200}}},
    {"LastNoneMeansNoMoreRestarts",
     {3600, "", "", kNormalActions},
     {0s, 1s, 2s, 3s, 4s},
     {{kScActionRestart, 30'000},
      {kScActionRestart, 60'000},
      {kScActionNone, 0},
      {kScActionNone, 0},
      {kScActionNone, 0}}},
    {"ResetAfterAQuietPeriod",
     {3600, "", "", kNormalActions},
     {0s, 10s, 3610s},
     {{kScActionRestart, 30'000}, {kScActionRestart, 60'000}, {kScActionRestart, 30'000}}},
    {"QuietPeriodCountsFromTheLastFailure",
     {3600, "", "", kNormalActions},
     {0s, 3000s, 6000s},
     {{kScActionRestart, 30'000}, {kScActionRestart, 60'000}, {kScActionNone, 0}}},
    {"OneSecondShortOfTheResetPeriod",
     {3600, "", "", kNormalActions},
     {0s, 3599s},
     {{kScActionRestart, 30'000}, {kScActionRestart, 60'000}}},
    {"ExactlyTheResetPeriod",
     {3600, "", "", kNormalActions},
     {0s, 3600s},
     {{kScActionRestart, 30'000}, {kScActionRestart, 30'000}}},
    {"NeverReset",
     {kFailureCountNeverReset, "", "", {{kScActionRestart, 1}, {kScActionNone, 0}}},
     {0s, 1'000'000s},
     {{kScActionRestart, 1}, {kScActionNone, 0}}},
    {"UpdateFormTakesNoAction",
     {3600, "", "", {{kScActionNone, 0}}},
     {0s, 1s},
     {{kScActionNone, 0}, {kScActionNone, 0}}},
    {"NoActionsConfigured", {3600, "", "", {}}, {0s, 1s}, {{kScActionNone, 0}, {kScActionNone, 0}}},
    {"OtherActionTypesAsConfigured", {60, "", "cmd", {{kScActionRunCommand, 5}}}, {0s}, {{kScActionRunCommand, 5}}},
};

// Runs every CountCase in turn against a fresh FailureHistory.
class FailureCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(FailureCountTest, ActionOfEachFailure) {
    const CountCase& c = GetParam();
    // Guards the table itself, so that a case with mismatched lengths fails instead of reading
    // past the expected actions.
    ASSERT_EQ(c.failures.size(), c.taken.size());
    FailureHistory history;
    // A start 1000 h after the clock's epoch keeps every time point well clear of the epoch
    // itself.
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    for (size_t i = 0; i < c.failures.size(); ++i) {
        // Names the failing step's offset in any failure message.
        SCOPED_TRACE("failure at " + std::to_string(c.failures[i].count()) + " s");
        // The same history carries over from one failure to the next, as it does across a
        // service's process ends.
        EXPECT_EQ(CountFailure(c.configured, history, start + c.failures[i]), c.taken[i]);
    }
}

// Each case's own name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Cases, FailureCountTest, testing::ValuesIn(kCountCases),
                         [](const auto& param) { return std::string(param.param.name); });

// One process end: what it reported, its exit code, the non-crash flag, and whether that end is
// expected to count as a failure.
struct EndCase {
    const char* name;
    bool reportedStopped;
    uint32_t exitCode;
    bool nonCrashFlag;
    bool failure;
};

// The cases cover every mix of reported stop and flag, and a zero against a non-zero exit code; a
// clean stop is never a failure, even with the flag on.
const EndCase kEndCases[] = {
    {"EndedWithoutReportingStopped", false, 0, false, true},
    {"EndedWithoutReportingStoppedFlagOn", false, 0, true, true},
    {"StoppedCleanly", true, 0, false, false},
    {"StoppedCleanlyFlagOn", true, 0, true, false},
    {"StoppedWithErrorFlagOff", true, 1066, false, false},
    {"StoppedWithErrorFlagOn", true, 1066, true, true},
};

class FailureEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(FailureEndTest, WhichEndsAreFailures) {
    const EndCase& c = GetParam();
    EXPECT_EQ(IsFailure(c.reportedStopped, c.exitCode, c.nonCrashFlag), c.failure);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureEndTest, testing::ValuesIn(kEndCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::service_manager
