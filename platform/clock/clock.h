// Time as every component sees it, so that tests can run hours of waiting in virtual time.
// All sleeping and timed waiting above platform/ goes through an IClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qvsky::platform {

class IClock {
public:
    virtual ~IClock() = default;

    // Wall-clock time in Unix seconds (UTC).
    virtual int64_t UnixSeconds() = 0;

    // A monotonic time that never goes back, for intervals and deadlines.
    virtual std::chrono::milliseconds Monotonic() = 0;

    virtual void SleepFor(std::chrono::milliseconds duration) = 0;

    // Waits on `condition` (with `lock` held by the caller) until `ready` answers true or `timeout`
    // has passed; returns the last answer of `ready`. Wake-ups must be notified under the lock's
    // mutex so that none is lost.
    virtual bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds timeout, const std::function<bool()>& ready) = 0;
};

// The real clock (std::chrono system and steady clocks).
IClock& SystemClock();

}  // namespace qvsky::platform
