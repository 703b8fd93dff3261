// Test-only: waits for a condition by asking it again and again, so that a test waits as long as the
// thing takes and no longer. A fixed sleep is too long on a quiet machine and too short on a busy one.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qvsky::platform::test {

// Asks `condition` until it answers true or `patience` has passed, running `pause` between two asks
// (a short sleep unless the caller must keep an event loop turning); whether it came true. It is
// asked once more after the patience ran out, so that a slow last pause does not count against it.
inline bool Eventually(
    const std::function<bool()>& condition, std::chrono::milliseconds patience = std::chrono::seconds(10),
    const std::function<void()>& pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return condition();
        pause();
    }
    return true;
}

}  // namespace qvsky::platform::test
