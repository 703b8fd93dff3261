// Contract of the local-time conversions on every backend, in whatever zone the system has:
// instants survive the round trip, also on both sides of a daylight-saving change.
#include "platform/local_time/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace qvsky::platform {
namespace {

// The civil time read as if it were UTC (days from 1970-03-01 by eras of 400 years), so that the
// difference to the instant is the zone's offset at that instant.
int64_t SecondsAsIfUtc(const CivilTime& time) {
    // Months are counted from March, so January and February belong to the previous year and the
    // leap day falls at the end of a counted year.
    const int year = time.year - (time.month <= 2 ? 1 : 0);
    // Rounds toward minus infinity for negative years, so that yearOfEra stays within 0..399.
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    // Maps March..February to 0..11, then to the day of the year within that March-based year.
    const int dayOfYear = (153 * ((time.month + 9) % 12) + 2) / 5 + time.day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01, year 1969 gives era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, so
    // 4 × 146097 + 135080 − 719468 = 0.
    const int64_t days = int64_t{era} * 146097 + dayOfEra - 719468;
    return days * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
}

int64_t UtcOffsetAt(int64_t unixSeconds) {
    // value() throws when the conversion fails, which fails the test instead of yielding a false
    // offset.
    return SecondsAsIfUtc(LocalTimeFromUnix(unixSeconds).value()) - unixSeconds;
}

struct InstantCase {
    const char* name;
    int64_t unixSeconds;
};

class LocalTimeRoundTripTest : public testing::TestWithParam<InstantCase> {};

TEST_P(LocalTimeRoundTripTest, InstantSurvives) {
    const std::optional<CivilTime> local = LocalTimeFromUnix(GetParam().unixSeconds);
    ASSERT_TRUE(local);
    EXPECT_TRUE(IsValidCivilTime(*local));
    // No zone in use is more than 14 hours from UTC, so a larger difference means a wrong
    // conversion.
    EXPECT_LE(std::abs(UtcOffsetAt(GetParam().unixSeconds)), 14 * 3600);
    EXPECT_EQ(UnixFromLocalTime(*local), GetParam().unixSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalTimeRoundTripTest,
    testing::Values(InstantCase{"SecondDayOf1970", 86'400}, InstantCase{"LeapDay2000", 951'825'600},
                    InstantCase{"LastSecondOf2023", 1'704'067'199}, InstantCase{"Past32BitTime", 2'147'483'648},
                    InstantCase{"Year2100", 4'102'444'800}),
    [](const testing::TestParamInfo<InstantCase>& param) { return std::string(param.param.name); });

TEST(LocalTimeTest, BothSidesOfEachDaylightSavingChangeRoundTrip) {
    constexpr int64_t kStartOf2024 = 1'704'067'200;
    constexpr int64_t kDay = 86'400;
    std::vector<int64_t> changes;  // the first second of each new offset
    // Compares each day's offset with the next day's across the 366 days of 2024; a day whose
    // offset differs contains a change.
    for (int64_t day = kStartOf2024; day < kStartOf2024 + 366 * kDay; day += kDay) {
        if (UtcOffsetAt(day) == UtcOffsetAt(day + kDay)) continue;
        int64_t before = day;
        int64_t after = day + kDay;
        // before keeps the old offset and after the new one; halving the gap until they are one
        // second apart leaves after as the first second of the new offset.
        while (after - before > 1) {
            const int64_t middle = before + (after - before) / 2;
            (UtcOffsetAt(middle) == UtcOffsetAt(before) ? before : after) = middle;
        }
        changes.push_back(after);
    }
    // A zone without daylight saving gives no changes, so the test has nothing to check.
    if (changes.empty()) GTEST_SKIP() << "the system time zone has no daylight-saving change in 2024";

    for (const int64_t change : changes) {
        SCOPED_TRACE(change);
        // The size of the jump, for example 3600 for a one-hour change.
        const int64_t shift = std::abs(UtcOffsetAt(change) - UtcOffsetAt(change - 1));
        // Clear of the hour that a change back repeats, where one local time names two instants.
        for (const int64_t instant : {change - shift - 1, change + shift}) {
            SCOPED_TRACE(instant);
            const std::optional<CivilTime> local = LocalTimeFromUnix(instant);
            ASSERT_TRUE(local);
            EXPECT_EQ(UnixFromLocalTime(*local), instant);
        }
    }
}

struct CivilCase {
    const char* name;
    CivilTime time;
    bool valid;
};

class CivilTimeValidityTest : public testing::TestWithParam<CivilCase> {};

TEST_P(CivilTimeValidityTest, Judged) { EXPECT_EQ(IsValidCivilTime(GetParam().time), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Cases, CivilTimeValidityTest,
                         testing::Values(CivilCase{"LeapDayOfLeapYear", {2024, 2, 29, 12, 0, 0}, true},
                                         CivilCase{"LeapDayOfCommonYear", {2023, 2, 29, 12, 0, 0}, false},
                                         CivilCase{"LeapDayOfCentury", {1900, 2, 29, 12, 0, 0}, false},
                                         CivilCase{"LeapDayOfFourthCentury", {2000, 2, 29, 12, 0, 0}, true},
                                         CivilCase{"ThirtyFirstOfApril", {2024, 4, 31, 0, 0, 0}, false},
                                         CivilCase{"DayZero", {2024, 1, 0, 0, 0, 0}, false},
                                         CivilCase{"MonthThirteen", {2024, 13, 1, 0, 0, 0}, false},
                                         CivilCase{"MonthZero", {2024, 0, 1, 0, 0, 0}, false},
                                         CivilCase{"LastSecondOfYear", {2024, 12, 31, 23, 59, 59}, true},
                                         CivilCase{"Hour24", {2024, 1, 1, 24, 0, 0}, false},
                                         CivilCase{"Minute60", {2024, 1, 1, 0, 60, 0}, false},
                                         CivilCase{"Second60", {2024, 1, 1, 0, 0, 60}, false},
                                         CivilCase{"NegativeSecond", {2024, 1, 1, 0, 0, -1}, false},
                                         CivilCase{"FirstYear", {1601, 1, 1, 0, 0, 0}, true},
                                         CivilCase{"BeforeFirstYear", {1600, 12, 31, 23, 59, 59}, false},
                                         CivilCase{"LastYear", {30827, 12, 31, 23, 59, 59}, true},
                                         CivilCase{"AfterLastYear", {30828, 1, 1, 0, 0, 0}, false}),
                         [](const testing::TestParamInfo<CivilCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::platform
