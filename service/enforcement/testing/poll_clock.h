// A virtual clock that counts the waits begun on it. The logon monitor begins one wait after each
// poll, so a test lets one poll run by advancing the clock by the poll interval and waiting for the
// count to grow.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock/clock_fake.h"

namespace qvsky::service::testing {

class PollClock final : public platform::IClock {
public:
    explicit PollClock(int64_t unixSeconds = 1'765'000'000) : fake(unixSeconds) {}

    platform::FakeClock fake;
    std::atomic<int> waits{0};

    int64_t UnixSeconds() override { return fake.UnixSeconds(); }
    std::chrono::milliseconds Monotonic() override { return fake.Monotonic(); }
    void SleepFor(std::chrono::milliseconds duration) override { fake.SleepFor(duration); }
    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
        ++waits;
        return fake.WaitFor(condition, lock, timeout, ready);
    }

    // Waits in real time, briefly, until `count` waits in all have begun; false when they have not.
    bool AwaitWaits(int count) {
        for (int i = 0; i < 5000 && waits < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return waits >= count;
    }
    // Lets one more poll run and waits for its end.
    bool Poll(std::chrono::milliseconds interval = std::chrono::seconds(10)) {
        const int before = waits;
        fake.Advance(interval);
        return AwaitWaits(before + 1);
    }
};

}  // namespace qvsky::service::testing
