// The value conversions of the logon monitor.
#include "service/enforcement/rdp_event_values.h"

#include <algorithm>
#include <limits>
#include <string>

namespace qvsky::service {
namespace {

using platform::EventValueType;

// File times count in 100-ns units, so one second is ten million of them; the constant serves both
// the division and the multiplication below.
constexpr uint64_t kUnitsPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// Accepts only ASCII digits, with no sign, space or empty text. Checking after each digit keeps
// the 64-bit accumulator from ever overflowing: "4294967296" fails at its last digit, and
// "4294967295" passes.
std::optional<uint32_t> DecimalText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> EventValueToUnsigned32(const platform::EventValue& value) {
    switch (value.type) {
        case EventValueType::String:
            return DecimalText(value.text);
        case EventValueType::UInt8:
        case EventValueType::UInt16:
        case EventValueType::UInt32:
        case EventValueType::UInt64:
            // Unsigned types arrive in `number`; anything above the 32-bit maximum fails rather
            // than being truncated.
            if (value.number > std::numeric_limits<uint32_t>::max()) return std::nullopt;
            return static_cast<uint32_t>(value.number);
        case EventValueType::Int16:
        case EventValueType::Int32:
        case EventValueType::Int64:
            // Signed types arrive in `integer`, and the bound is compared as int64_t so that
            // negatives fail and are never wrapped.
            if (value.integer < 0 || value.integer > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
            return static_cast<uint32_t>(value.integer);
        default:
            return std::nullopt;
    }
}

int64_t EventTimeFromFileTime(uint64_t fileTime) {
    // A file time beyond what signed 64-bit units since 1970 hold is read as the latest such time.
    constexpr int64_t kLastSecond = std::numeric_limits<int64_t>::max() / static_cast<int64_t>(kUnitsPerSecond);
    // Division drops the sub-second part before the offset is subtracted. For example,
    // 116444736000000005 gives 11644473600 - 11644473600 = 0 seconds. File times before 1970 give
    // negative seconds.
    const int64_t seconds = static_cast<int64_t>(fileTime / kUnitsPerSecond) - kSecondsFrom1601To1970;
    // Capping at kLastSecond keeps the multiplication back to 100-ns units within int64_t.
    return std::min(seconds, kLastSecond) * static_cast<int64_t>(kUnitsPerSecond);
}

bool ClientIpMatchesAddress(std::string_view clientIp, std::string_view address) {
    if (clientIp.empty() || address.empty()) return false;
    if (clientIp == address) return true;
    // A colon in `address` marks IPv6, which the event text carries in brackets. For example,
    // "[::1]:3389" matches "::1".
    if (address.find(':') != std::string_view::npos) {
        const std::string bracketed = "[" + std::string(address) + "]:";
        return clientIp.starts_with(bracketed);
    }
    return clientIp.size() > address.size() + 1 && clientIp.starts_with(address) && clientIp[address.size()] == ':';
}

}  // namespace qvsky::service
