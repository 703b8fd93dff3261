// The effective pause deadline over its table: user and cloud parts, -1, 0, past, beyond the policy.
#include "service/common/settings/pause_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvsky::service {
namespace {

// Every table row is evaluated at this one instant, so the deadlines in the table read as offsets
// from it.
constexpr int64_t kNow = 1'000'000;
constexpr ProtectionPausePolicy kHour{true, 3600, true};
constexpr ProtectionPausePolicy kHourNoIndefinite{true, 3600, false};
// Forbids user pauses but keeps a nonzero limit and indefinite allowed, so its rows show that both
// other fields are ignored once pausing is forbidden.
constexpr ProtectionPausePolicy kForbidden{false, 3600, true};
// Allows pausing but no timed pause: a future user deadline yields 0, while -1 still yields an
// indefinite pause.
constexpr ProtectionPausePolicy kNoTimed{true, 0, true};

struct DeadlineCase {
    const char* name;
    ProtectionPausePolicy policy;
    int64_t user;
    int64_t cloud;
    int64_t expected;
};

class PauseDeadlineTest : public testing::TestWithParam<DeadlineCase> {};

TEST_P(PauseDeadlineTest, CombinesTheUserAndCloudParts) {
    const DeadlineCase& c = GetParam();
    EXPECT_EQ(PauseDeadline(c.policy, c.user, c.cloud, kNow), c.expected);
}

// Example row: kHour with user 1'010'000 is cut to 1'000'000 + 3600 = 1'003'600. Cloud deadlines
// are never cut, as CloudIsNotBoundByPolicy shows with 2'000'000.
const std::vector<DeadlineCase> kCases = {
    {"UserBeyondPolicyIsCut", kHour, 1'010'000, 0, 1'003'600},
    {"UserWithinPolicy", kHour, 1'000'500, 0, 1'000'500},
    {"UserAtNowIsOver", kHour, kNow, 0, 0},
    {"UserInThePast", kHour, 999'000, 0, 0},
    {"NoPause", kHour, 0, 0, 0},
    {"UserIndefinite", kHour, -1, 0, -1},
    {"UserNegativeIsIndefinite", kHour, -7, 0, -1},
    {"IndefiniteNotAllowed", kHourNoIndefinite, -1, 0, 0},
    {"ForbiddenTimed", kForbidden, 1'000'500, 0, 0},
    {"ForbiddenIndefinite", kForbidden, -1, 0, 0},
    {"ForbiddenCloudTimedStillPauses", kForbidden, 1'000'500, 1'000'900, 1'000'900},
    {"ForbiddenCloudIndefinite", kForbidden, 0, -1, -1},
    {"NoTimedPauseTimed", kNoTimed, 1'000'500, 0, 0},
    {"NoTimedPauseIndefinite", kNoTimed, -1, 0, -1},
    {"LaterCloudWins", kHour, 1'002'000, 1'005'000, 1'005'000},
    {"LaterUserWins", kHour, 1'002'000, 1'001'000, 1'002'000},
    {"IndefiniteUserOverExpiredCloud", kHour, -1, 999'999, -1},
    {"CloudIsNotBoundByPolicy", kHour, 0, 2'000'000, 2'000'000},
    {"CloudAtNowIsOver", kHour, 0, kNow, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, PauseDeadlineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DeadlineCase>& param) {
                             // The row name becomes the test name, so names must stay unique and
                             // use only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

TEST(PausePolicyTest, NormalFormsAndDeadlineNormalisation) {
    const ProtectionPausePolicy normal = NormalizePausePolicy(kForbidden);
    EXPECT_EQ(normal.maxPauseSeconds, 0u);
    EXPECT_FALSE(normal.indefinitePauseAllowed);
    // kForbidden still carries 3600 and true, yet it normalises to the same form as {false, 0,
    // false}.
    EXPECT_TRUE(PausePoliciesEqual(kForbidden, ProtectionPausePolicy{false, 0, false}));
    EXPECT_FALSE(PausePoliciesEqual(kHour, kHourNoIndefinite));
    EXPECT_EQ(NormalizePauseDeadline(-5, kNow), -1);
    EXPECT_EQ(NormalizePauseDeadline(0, kNow), 0);
    // A deadline equal to now already counts as over.
    EXPECT_EQ(NormalizePauseDeadline(kNow, kNow), 0);
    EXPECT_EQ(NormalizePauseDeadline(kNow + 1, kNow), kNow + 1);
}

}  // namespace
}  // namespace qvsky::service
