// The registry's two locks are never held together: cancel copies the set and releases outside it.
#include "service/cloud/https_request_registry.h"

#include <atomic>
#include <unordered_set>
#include <vector>

namespace qvsky::service {
namespace {

// One process-wide set of live requests; stopping is a latch that RegisterHttpRequest reads and
// CancelAllHttpRequests sets, both under mutex.
struct Registry {
    std::mutex mutex;
    std::unordered_set<std::shared_ptr<RegisteredRequestState>> requests;
    std::atomic<bool> stopping{false};
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();  // never destroyed: requests may end after main
    return *registry;
}

}  // namespace

// A request registered while stopping is closed at once and null returned, so the caller holds no
// state for it.
std::shared_ptr<RegisteredRequestState> RegisterHttpRequest(std::shared_ptr<platform::HttpsRequest> handle) {
    if (!handle) return nullptr;
    Registry& registry = TheRegistry();
    auto state = std::make_shared<RegisteredRequestState>();
    state->handle = handle;
    {
        std::lock_guard lock(registry.mutex);
        // Checked under the lock, so a cancel either sees this request or the request sees the latch.
        if (!registry.stopping.load()) {
            registry.requests.insert(state);
            return state;
        }
    }
    handle->Close();
    return nullptr;
}

std::shared_ptr<platform::HttpsRequest> GetRequestHandle(const std::shared_ptr<RegisteredRequestState>& state) {
    if (!state) return nullptr;
    std::lock_guard lock(state->mutex);
    return state->handle;
}

// The handle is taken under the request's own lock and closed after both locks are released; a
// second release finds a null handle and its erase does nothing.
void ReleaseRegisteredRequest(const std::shared_ptr<RegisteredRequestState>& state) {
    if (!state) return;
    std::shared_ptr<platform::HttpsRequest> taken;
    {
        std::lock_guard lock(state->mutex);
        taken = std::move(state->handle);
        state->handle = nullptr;
    }
    {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        registry.requests.erase(state);
    }
    if (taken) taken->Close();
}

// The latch is set before the copy, so nothing registers after it; each request is released
// outside the registry lock, which release takes again.
void CancelAllHttpRequests() {
    Registry& registry = TheRegistry();
    std::vector<std::shared_ptr<RegisteredRequestState>> copies;
    {
        std::lock_guard lock(registry.mutex);
        registry.stopping.store(true);
        copies.reserve(registry.requests.size());
        copies.assign(registry.requests.begin(), registry.requests.end());
    }
    for (const auto& state : copies) ReleaseRegisteredRequest(state);
}

// Read without the lock; it can change right after.
bool HttpRequestsStopping() { return TheRegistry().stopping.load(); }

// Clears the latch only; requests cancelled earlier stay released.
void ResumeHttpRequests() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.stopping.store(false);
}

}  // namespace qvsky::service
