// A virtual clock for tests: time moves only when the test advances it, or when code sleeps
// (a sleep advances the clock by its own length, so a 30 s back-off costs nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock/clock.h"

namespace qvsky::platform {

class FakeClock final : public IClock {
public:
    explicit FakeClock(int64_t unixSeconds = 1'700'000'000) : unixMs_(unixSeconds * 1000) {}

    void Advance(std::chrono::milliseconds step) {
        unixMs_ += step.count();
        monotonicMs_ += step.count();
    }

    // Moves the wall clock alone, as a user or time sync would (forward or back).
    void SetUnixSeconds(int64_t unixSeconds) { unixMs_ = unixSeconds * 1000; }

    int64_t UnixSeconds() override { return unixMs_.load() / 1000; }

    std::chrono::milliseconds Monotonic() override { return std::chrono::milliseconds(monotonicMs_.load()); }

    void SleepFor(std::chrono::milliseconds duration) override { Advance(duration); }

    // Waits in short real slices so that a notify is never needed to see virtual time pass;
    // the deadline is virtual.
    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
        const auto deadline = Monotonic() + timeout;
        while (!ready()) {
            if (Monotonic() >= deadline) return false;
            condition.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::atomic<int64_t> unixMs_;
    std::atomic<int64_t> monotonicMs_{0};
};

}  // namespace qvsky::platform
