// Local civil time through the Windows time-zone calls, which apply the daylight-saving rule in
// force at each date. Unix seconds travel as FILETIME (100 ns ticks since 1601-01-01 UTC).
#include "platform/local_time/local_time.h"

#include <windows.h>

#include <limits>
#include <tuple>

namespace qvsky::platform {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

std::optional<FILETIME> FileTimeFromUnix(int64_t unixSeconds) {
    // FILETIME starts in 1601 and the ticks must fit a signed 64-bit count.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kTicksPerSecond - kSecondsFrom1601To1970;
    if (unixSeconds < -kSecondsFrom1601To1970 || unixSeconds > kMaxSeconds) return std::nullopt;
    const auto ticks = static_cast<uint64_t>((unixSeconds + kSecondsFrom1601To1970) * kTicksPerSecond);
    FILETIME fileTime{};
    fileTime.dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return fileTime;
}

int64_t UnixFromFileTime(const FILETIME& fileTime) {
    const uint64_t ticks = (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    return static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
}

CivilTime CivilFromSystemTime(const SYSTEMTIME& time) {
    return CivilTime{time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond};
}

bool SameCivilTime(const CivilTime& a, const CivilTime& b) {
    return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) ==
           std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

}  // namespace

std::optional<CivilTime> LocalTimeFromUnix(int64_t unixSeconds) {
    const std::optional<FILETIME> fileTime = FileTimeFromUnix(unixSeconds);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!fileTime || !FileTimeToSystemTime(&*fileTime, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return std::nullopt;
    }
    return CivilFromSystemTime(local);
}

std::optional<int64_t> UnixFromLocalTime(const CivilTime& local) {
    if (!IsValidCivilTime(local)) return std::nullopt;
    SYSTEMTIME civil{};
    civil.wYear = static_cast<WORD>(local.year);
    civil.wMonth = static_cast<WORD>(local.month);
    civil.wDay = static_cast<WORD>(local.day);
    civil.wHour = static_cast<WORD>(local.hour);
    civil.wMinute = static_cast<WORD>(local.minute);
    civil.wSecond = static_cast<WORD>(local.second);
    SYSTEMTIME utc{};
    SYSTEMTIME back{};
    FILETIME fileTime{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &civil, &utc) || !SystemTimeToFileTime(&utc, &fileTime) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &back)) {
        return std::nullopt;
    }
    // Windows converts a time that the clocks skipped (02:30 on a spring-forward night) as if it
    // existed; it never happened here, and it reads back as another hour.
    if (!SameCivilTime(CivilFromSystemTime(back), local)) return std::nullopt;
    return UnixFromFileTime(fileTime);
}

}  // namespace qvsky::platform
