// Retry pauses in short slices on an injected clock.
#include "service/cloud/retry_wait.h"

#include <algorithm>

#include "service/cloud/https_request_registry.h"

namespace qvsky::service {

std::function<void(std::chrono::milliseconds)> RetryWaitOn(platform::IClock& clock) {
    return [&clock](std::chrono::milliseconds delay) {
        constexpr std::chrono::milliseconds kSlice(50);
        // The stop flag is checked before every slice, so a cancel ends a pause within 50 ms; a
        // 1000 ms delay runs as 20 sleeps, and a 70 ms delay as 50 ms then 20 ms.
        while (delay > std::chrono::milliseconds::zero() && !HttpRequestsStopping()) {
            const auto step = std::min(delay, kSlice);
            clock.SleepFor(step);
            delay -= step;
        }
    };
}

}  // namespace qvsky::service
