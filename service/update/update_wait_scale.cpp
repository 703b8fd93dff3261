/*
 * Parses the wait divisor from its text and divides a wait by the divisor read from the
 * environment.
 */
#include "service/update/update_wait_scale.h"

#include <algorithm>
#include <cstdlib>

namespace qvsky::service {

std::optional<uint32_t> ParseUpdateWaitDivisor(std::string_view text) {
    // With at most four digits the value stays at 9999 or below, so the sum cannot overflow before
    // the 1 to 1000 range check.
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 1000) return std::nullopt;
    return value;
}

std::chrono::milliseconds ScaledUpdateWait(std::chrono::milliseconds wait) {
    const char* configured = std::getenv(kUpdateWaitDivisorVariable);
    // An unset or unreadable variable gives 1, which leaves every wait unchanged.
    const uint32_t divisor = configured != nullptr ? ParseUpdateWaitDivisor(configured).value_or(1) : 1;
    if (divisor == 1 || wait.count() == 0) return wait;
    // The division is integer, so it is floored at 1 ms: for example, 5 ms divided by 20 is 0,
    // which becomes 1 ms.
    return std::max(std::chrono::milliseconds(1), wait / divisor);
}

}  // namespace qvsky::service
