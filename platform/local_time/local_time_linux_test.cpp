// The Linux conversions in a fixed zone with daylight saving (central Europe as a POSIX rule, so
// no zone database is needed), against instants worked out by hand.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/local_time/local_time.h"

namespace qvsky::platform {
namespace {

class CentralEuropeanZoneTest : public testing::Test {
protected:
    void SetUp() override {
        // A TZ that was unset stays unset here (oldZone_ empty), so TearDown can tell restoring a
        // value from removing the variable.
        if (const char* old = std::getenv("TZ")) oldZone_ = old;
        SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    }
    void TearDown() override {
        if (oldZone_) {
            SetZone(oldZone_->c_str());
        } else {
            // Unsetting alone would leave the C library on the test zone; tzset makes it reread
            // the system's zone.
            unsetenv("TZ");
            tzset();
        }
    }

private:
    // localtime_r need not read TZ again by itself; tzset makes it.
    static void SetZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

    // Empty when TZ was not set before the test.
    std::optional<std::string> oldZone_;
};

struct ZoneCase {
    const char* name;
    CivilTime local;
    std::optional<int64_t> unixSeconds;  // nothing: that local time does not exist
};

class CentralEuropeanZoneCaseTest : public CentralEuropeanZoneTest, public testing::WithParamInterface<ZoneCase> {};

// Each case is checked in both directions: the civil time must give the expected instant, and that
// instant must read back as the same civil time. For example, WinterIsUtcPlusOne lies 14 days and
// 11 hours after 2024-01-01 00:00 UTC (1'704'067'200 + 1'209'600 + 39'600), which is 12:00 at
// UTC+1.
TEST_P(CentralEuropeanZoneCaseTest, ConvertsBothWays) {
    const ZoneCase& c = GetParam();
    EXPECT_EQ(UnixFromLocalTime(c.local), c.unixSeconds);
    // A case with no instant names a civil time that must be refused, so there is nothing to read
    // back.
    if (!c.unixSeconds) return;
    const std::optional<CivilTime> local = LocalTimeFromUnix(*c.unixSeconds);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->year, c.local.year);
    EXPECT_EQ(local->month, c.local.month);
    EXPECT_EQ(local->day, c.local.day);
    EXPECT_EQ(local->hour, c.local.hour);
    EXPECT_EQ(local->minute, c.local.minute);
    EXPECT_EQ(local->second, c.local.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CentralEuropeanZoneCaseTest,
    testing::Values(ZoneCase{"WinterIsUtcPlusOne", {2024, 1, 15, 12, 0, 0}, 1'705'316'400},
                    ZoneCase{"SummerIsUtcPlusTwo", {2024, 7, 1, 12, 0, 0}, 1'719'828'000},
                    ZoneCase{"LastSecondBeforeSpringForward", {2024, 3, 31, 1, 59, 59}, 1'711'846'799},
                    ZoneCase{"FirstSecondAfterSpringForward", {2024, 3, 31, 3, 0, 0}, 1'711'846'800},
                    ZoneCase{"SkippedHourDoesNotExist", {2024, 3, 31, 2, 30, 0}, std::nullopt},
                    ZoneCase{"InvalidDate", {2024, 2, 30, 12, 0, 0}, std::nullopt}),
    [](const testing::TestParamInfo<ZoneCase>& param) { return std::string(param.param.name); });

TEST_F(CentralEuropeanZoneTest, RepeatedHourNamesOneOfItsTwoInstants) {
    constexpr int64_t kSummerTime = 1'729'989'000;  // 2024-10-27 00:30 UTC, 02:30 CEST
    constexpr int64_t kWinterTime = 1'729'992'600;  // 2024-10-27 01:30 UTC, 02:30 CET
    // Both instants must read as 02:30, so the zone does repeat that local hour.
    for (const int64_t instant : {kSummerTime, kWinterTime}) {
        const std::optional<CivilTime> local = LocalTimeFromUnix(instant);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->hour, 2);
        EXPECT_EQ(local->minute, 30);
    }
    const std::optional<int64_t> converted = UnixFromLocalTime(CivilTime{2024, 10, 27, 2, 30, 0});
    ASSERT_TRUE(converted);
    // Either instant is accepted, because mktime with tm_isdst -1 may settle on either
    // daylight-saving state.
    EXPECT_TRUE(*converted == kSummerTime || *converted == kWinterTime) << *converted;
}

}  // namespace
}  // namespace qvsky::platform
