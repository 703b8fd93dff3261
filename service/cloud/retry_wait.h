// The pause between two attempts of RetryRequest, taken on the client's clock so that tests run it
// in virtual time.
#pragma once

#include <chrono>
#include <functional>

#include "platform/clock/clock.h"

namespace qvsky::service {

// Sleeps on `clock` in slices of at most 50 ms and ends early once the stop's cancel has run, so a
// stop never waits for a retry pause.
std::function<void(std::chrono::milliseconds)> RetryWaitOn(platform::IClock& clock);

}  // namespace qvsky::service
