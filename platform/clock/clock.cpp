// The real clock: std::chrono's system clock for wall time, its steady clock for intervals.
#include "platform/clock/clock.h"

#include <thread>

namespace qvsky::platform {
namespace {

// IClock backed by std::chrono and std::this_thread.
class RealClock final : public IClock {
public:
    int64_t UnixSeconds() override {
        // Whole seconds since the system clock's epoch, truncated toward zero.
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::chrono::milliseconds Monotonic() override {
        // Milliseconds from the steady clock. Only differences between two readings are
        // meaningful.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    void SleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
        // The predicate form rechecks ready after spurious wakeups. It returns ready's final
        // result, so false means the timeout ran out first.
        return condition.wait_for(lock, timeout, ready);
    }
};

}  // namespace

IClock& SystemClock() {
    // A function-local static, created once on first use. Every caller gets the same instance.
    static RealClock clock;
    return clock;
}

}  // namespace qvsky::platform
