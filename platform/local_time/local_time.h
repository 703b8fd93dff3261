// Conversion between Unix seconds and the local civil time of the system's time zone, with the
// daylight-saving state that applies to each date. Windows: SystemTimeToTzSpecificLocalTime and
// TzSpecificLocalTimeToSystemTime. Linux: localtime_r and mktime.
#pragma once

#include <cstdint>
#include <optional>

namespace qvsky::platform {

struct CivilTime {
    int year = 1970;  // four digits
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;     // 0..23
    int minute = 0;   // 0..59
    int second = 0;   // 0..59
};

std::optional<CivilTime> LocalTimeFromUnix(int64_t unixSeconds);

// The caller passes a valid calendar date (IsValidCivilTime); nothing when it cannot be converted.
std::optional<int64_t> UnixFromLocalTime(const CivilTime& local);

bool IsValidCivilTime(const CivilTime& time);

}  // namespace qvsky::platform
