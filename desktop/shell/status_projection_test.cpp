/*
 * Checks ProjectConfigurationIntoStatus against a table at a fixed clock. Every case sets the same
 * flags, so each also checks that the notification, debug and verbose flags are copied.
 * ProtectionStateWord is checked over raw enum values 0 to 7.
 */
#include "desktop/shell/status_projection.h"

#include <gtest/gtest.h>

namespace qvsky::desktop {
namespace {

using namespace agent_contract;

constexpr int64_t kNow = 1'800'000'000;

struct ProjectionCase {
    std::string name;
    ProtectionState state;
    bool enforcement;
    int64_t pausedUntil;
    ProtectionState expectedState;
    int64_t expectedPausedUntil;
    std::string expectedText;  // "" keeps the text "as before"
    bool expectedEnforcement;
};

class ProjectionTest : public testing::TestWithParam<ProjectionCase> {};

// statusText starts as "as before", so an untouched text can be detected. Starting enforcement
// comes from the case, so it can be checked after a pause clears it.
TEST_P(ProjectionTest, PauseAndStateFollowTheConfiguration) {
    const ProjectionCase& c = GetParam();
    AgentStatus status;
    status.protectionState = c.state;
    status.enforcementAvailable = c.enforcement;
    status.statusText = "as before";
    AgentConfiguration configuration;
    configuration.localProtectionPausedUntilUnixSeconds = c.pausedUntil;
    configuration.showBlockNotifications = false;
    configuration.debugMode = true;
    configuration.verboseMode = true;
    const AgentStatus projected = ProjectConfigurationIntoStatus(status, configuration, kNow);
    EXPECT_EQ(projected.protectionState, c.expectedState);
    EXPECT_EQ(projected.protectionPausedUntilUnixSeconds, c.expectedPausedUntil);
    EXPECT_EQ(projected.statusText, c.expectedText.empty() ? "as before" : c.expectedText);
    EXPECT_EQ(projected.enforcementAvailable, c.expectedEnforcement);
    EXPECT_FALSE(projected.notificationsEnabled);
    EXPECT_TRUE(projected.debugMode);
    EXPECT_TRUE(projected.verboseMode);
}

using PS = ProtectionState;
// Example: ProtectedPausedUntilResumed takes -7 to -1, which is non-zero, so Protected becomes
// Paused and enforcement is cleared. UnknownStays keeps kNow + 5 as its deadline even though its
// state is not switched.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectionTest,
                         testing::ValuesIn(std::vector<ProjectionCase>{
                             {"ProtectedPausedUntilResumed", PS::Protected, true, -7, PS::Paused, -1, "Paused", false},
                             {"ProtectedPausedUntilLater", PS::Protected, true, kNow + 60, PS::Paused, kNow + 60,
                              "Paused", false},
                             {"StartingPaused", PS::Starting, true, -1, PS::Paused, -1, "Paused", false},
                             {"DegradedPaused", PS::Degraded, false, -1, PS::Paused, -1, "Paused", false},
                             {"PastDeadlineIsNoPause", PS::Protected, true, kNow, PS::Protected, 0, "", true},
                             {"ResumedWithEnforcement", PS::Paused, true, 0, PS::Protected, 0, "Protected", true},
                             {"ResumedWithoutEnforcement", PS::Paused, false, 0, PS::Degraded, 0, "Degraded", false},
                             {"NotProtectedStays", PS::NotProtected, true, -1, PS::NotProtected, -1, "", true},
                             {"StoppingStays", PS::Stopping, true, -1, PS::Stopping, -1, "", true},
                             {"UnknownStays", PS::Unknown, false, kNow + 5, PS::Unknown, kNow + 5, "", false},
                         }),
                         [](const testing::TestParamInfo<ProjectionCase>& info) { return info.param.name; });

// The raw numbers are cast through the enum, so 0 and 7, outside the six named states, fall to the
// default word.
TEST(ProtectionStateWordTest, OneWordPerState) {
    const std::vector<std::pair<uint32_t, std::string>> words{{0, "Unknown"},  {1, "Protected"}, {2, "Not Protected"},
                                                              {3, "Starting"}, {4, "Stopping"},  {5, "Degraded"},
                                                              {6, "Paused"},   {7, "Unknown"}};
    for (const auto& [state, word] : words) {
        SCOPED_TRACE(state);
        EXPECT_EQ(ProtectionStateWord(static_cast<ProtectionState>(state)), word);
    }
}

}  // namespace
}  // namespace qvsky::desktop
