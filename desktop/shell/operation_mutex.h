// The operation mutex of the desktop core's three layers: exclusive and non-recursive, and a
// try-lock by the thread that already holds it answers busy. Change notifications raised inside an
// operation on the same thread rely on that answer to defer themselves; a plain std::mutex leaves
// it undefined. Lock order and the deferral rule are the core's (shell_controller.h).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvsky::desktop {

class OperationMutex {
public:
    OperationMutex() = default;
    OperationMutex(const OperationMutex&) = delete;
    OperationMutex& operator=(const OperationMutex&) = delete;

    // Throws std::system_error (resource_deadlock_would_occur) when this thread holds it already.
    void lock();
    // False when held, by any thread, this one included.
    bool try_lock();
    void unlock();

private:
    std::mutex mutex_;
    // Written only by the holder, while holding; read by any thread to tell its own hold apart.
    std::atomic<std::thread::id> owner_{};
};

// Runs body, then flush, also when body throws (the exception then passes on unchanged). Every
// operation of the core's layers ends this way, with its locks already released by body.
template <class Body, class Flush>
decltype(auto) RunThenFlush(Body&& body, Flush&& flush) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
        try {
            body();
        } catch (...) {
            flush();
            throw;
        }
        flush();
    } else {
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                flush();
                throw;
            }
        }();
        flush();
        return result;
    }
}

}  // namespace qvsky::desktop
