// The test setting that shortens the update's pauses: the environment variable
// QVSKY_UPDATE_WAIT_DIVISOR, a whole number from 1 to 1000 that every poll pause of the service
// starts and stops, the health wait's pause between tries and the update monitor's limits are
// divided by. Unset (or unreadable) it is 1: the product's own times. The deadlines of the service
// waits and of the health wait stay as they are, so a slow machine still gets all its time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvsky::service {

inline constexpr char kUpdateWaitDivisorVariable[] = "QVSKY_UPDATE_WAIT_DIVISOR";

// The divisor in the text, or nothing when it is not a whole number from 1 to 1000.
std::optional<uint32_t> ParseUpdateWaitDivisor(std::string_view text);

// `wait` divided by the setting (at least 1 ms when `wait` was not zero).
std::chrono::milliseconds ScaledUpdateWait(std::chrono::milliseconds wait);

}  // namespace qvsky::service
