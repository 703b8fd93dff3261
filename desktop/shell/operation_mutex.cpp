#include "desktop/shell/operation_mutex.h"

#include <system_error>

namespace qvsky::desktop {

void OperationMutex::lock() {
    if (owner_.load() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
}

bool OperationMutex::try_lock() {
    // Only this thread can have stored its own id, so the answer cannot change under the test.
    if (owner_.load() == std::this_thread::get_id()) return false;
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id());
    return true;
}

void OperationMutex::unlock() {
    owner_.store(std::thread::id{});
    mutex_.unlock();
}

}  // namespace qvsky::desktop
