// The calendar check shared by both backends, so that neither normalises an impossible date.
#include "platform/local_time/local_time.h"

namespace qvsky::platform {

bool IsValidCivilTime(const CivilTime& time) {
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (time.year < 1601 || time.year > 30827 || time.month < 1 || time.month > 12) return false;
    const bool leap = (time.year % 4 == 0 && time.year % 100 != 0) || time.year % 400 == 0;
    const int days = kDaysInMonth[time.month - 1] + (time.month == 2 && leap ? 1 : 0);
    return time.day >= 1 && time.day <= days && time.hour >= 0 && time.hour <= 23 && time.minute >= 0 &&
           time.minute <= 59 && time.second >= 0 && time.second <= 59;
}

}  // namespace qvsky::platform
