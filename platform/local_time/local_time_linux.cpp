// Local civil time through the C library's view of the system zone (TZ, else /etc/localtime).
#include "platform/local_time/local_time.h"

#include <time.h>

namespace qvsky::platform {
namespace {

CivilTime CivilFromTm(const tm& fields) {
    return CivilTime{.year = fields.tm_year + 1900,
                     .month = fields.tm_mon + 1,
                     .day = fields.tm_mday,
                     .hour = fields.tm_hour,
                     .minute = fields.tm_min,
                     .second = fields.tm_sec};
}

bool SameCivilTime(const CivilTime& a, const CivilTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

}  // namespace

std::optional<CivilTime> LocalTimeFromUnix(int64_t unixSeconds) {
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm fields{};
    if (localtime_r(&seconds, &fields) == nullptr) return std::nullopt;
    const CivilTime local = CivilFromTm(fields);
    // A leap second (right/ zones) or a year Windows cannot hold has no CivilTime.
    if (!IsValidCivilTime(local)) return std::nullopt;
    return local;
}

std::optional<int64_t> UnixFromLocalTime(const CivilTime& local) {
    if (!IsValidCivilTime(local)) return std::nullopt;
    tm fields{};
    fields.tm_year = local.year - 1900;
    fields.tm_mon = local.month - 1;
    fields.tm_mday = local.day;
    fields.tm_hour = local.hour;
    fields.tm_min = local.minute;
    fields.tm_sec = local.second;
    fields.tm_isdst = -1;  // the daylight-saving state of that date, not of today
    const time_t seconds = mktime(&fields);
    // mktime moves a time that the clocks skipped (02:30 on a spring-forward night) to another
    // hour; that civil time never happened here.
    if (!SameCivilTime(CivilFromTm(fields), local)) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

}  // namespace qvsky::platform
