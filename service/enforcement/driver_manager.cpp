// The driver manager. The connection lock guards the client reference and every open, close and
// replacement of it; state, enabled and connected are atomics read without it.
#include "service/enforcement/driver_manager.h"

#include <exception>
#include <utility>

#include "service/common/log_file.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

// The watcher's poll period: a stopped driver service is seen about this long after it stops, plus
// the time of one status query.
constexpr auto kWatchInterval = 500ms;

}  // namespace

// Each seam left empty in the environment gets its system default, so a test can replace only the
// ones it needs; the default client factory builds a DriverInterface from the log callback alone.
DriverManager::DriverManager(LogCallback log, DriverManagerEnvironment environment)
    : log_(std::move(log)), environment_(std::move(environment)) {
    if (!environment_.services) environment_.services = &p::SystemServiceControl();
    if (!environment_.clock) environment_.clock = &p::SystemClock();
    if (!environment_.fileLog) environment_.fileLog = [](const std::string& line) { AppendLogLine(line); };
    if (!environment_.makeClient) {
        environment_.makeClient = [](const LogCallback& clientLog) {
            return std::make_shared<DriverInterface>(clientLog);
        };
    }
}

// Order matters: the watcher is stopped and joined first, so it cannot reach
// OnDriverServiceStopped while the object is being torn down; then, unless Shutdown already ran,
// the client and the driver service are stopped as Stop does; last, the client is released under
// the connection lock.
DriverManager::~DriverManager() {
    {
        const std::lock_guard lock(watcherMutex_);
        // Cleared and notified under watcherMutex_, so a watcher between its predicate test and
        // its wait cannot miss the notification.
        watching_.exchange(false);
        watcherCondition_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    // After Shutdown the driver service is left running, and this test keeps the destructor from
    // stopping it afterwards.
    if (!shutDown_.load()) {
        SetState(DriverConnectionState::Disconnecting, false, false);
        StopClientAndService();
        SetState(DriverConnectionState::Disconnected, false, false);
    }
    log_ = nullptr;
    const std::lock_guard lock(connectionMutex_);
    client_.reset();
}

void DriverManager::Log(const std::string& text) {
    if (log_) log_("DriverManager: " + text);
}

void DriverManager::FileLog(const std::string& text) { environment_.fileLog("DriverManager: " + text); }

std::shared_ptr<DriverInterface> DriverManager::MakeClient() { return environment_.makeClient(log_); }

// The three stores are separate, and GetStatus loads each field on its own, so a reader between
// these stores can see old and new values together.
void DriverManager::SetState(DriverConnectionState state, bool enabled, bool connected) {
    state_.exchange(static_cast<uint32_t>(state));
    enabled_.exchange(enabled);
    connected_.exchange(connected);
}

// Creates the client under the connection lock if there is none, then starts the watcher thread;
// the compare-exchange lets only the first call start it, so a second call starts no second
// thread. It returns true whether or not it started the thread.
bool DriverManager::StartWatcher() {
    {
        const std::lock_guard lock(connectionMutex_);
        if (!client_) client_ = MakeClient();
    }
    bool expected = false;
    if (watching_.compare_exchange_strong(expected, true)) {
        watcher_ = std::thread([this] { WatchDriverService(); });
    }
    return true;
}

// Enable only sets the flags; no service or device work happens until Connect. The early return
// keeps a repeated Enable from resetting a connected manager to Idle.
void DriverManager::Enable() {
    if (enabled_.load()) return;
    SetState(DriverConnectionState::Idle, true, false);
    FileLog("protection enabled");
}

bool DriverManager::Connect() {
    // Tested and set under the lock that Disable ends under: a Disable that lands meanwhile is
    // never undone, so protection stays off once the user switched it off.
    const std::lock_guard lock(connectionMutex_);
    if (!enabled_.load()) return false;
    // Already connected: returns without any service call, so a repeated Connect costs nothing.
    if (connected_.load()) return true;
    SetState(DriverConnectionState::Connecting, true, false);
    // There is no client yet when StartWatcher was never called.
    if (!client_) client_ = MakeClient();
    // On failure enabled stays true, so a later Connect retries.
    if (!client_->StartDriverService()) {
        FileLog("the driver service did not start");
        SetState(DriverConnectionState::Disconnected, true, false);
        return false;
    }
    // A client that is already open counts as connected without advancing the generation, which
    // moves only when a device is newly opened.
    if (client_->IsOpen()) {
        SetState(DriverConnectionState::Connected, true, true);
        return true;
    }
    if (!client_->Open()) {
        Log("Failed to initialize driver connection");
        SetState(DriverConnectionState::Disconnected, true, false);
        return false;
    }
    FileLog("driver device opened");
    // Before the connected state: whoever sees the new connection sees its generation too.
    generation_.fetch_add(1);
    SetState(DriverConnectionState::Connected, true, true);
    // Clears any earlier stop request on this client so that its reads answer again.
    client_->ResetStop();
    return true;
}

// Returns a shared reference: a caller keeps the client it got even after the watcher or Disable
// puts a new one in place.
std::shared_ptr<agent_contract::IEnforcementClient> DriverManager::GetInterface() {
    const std::lock_guard lock(connectionMutex_);
    return client_;
}

DriverConnectionStatus DriverManager::GetStatus() const {
    return {state_.load(), enabled_.load(), connected_.load(), generation_.load()};
}

// No lock is needed: the generation only grows, and GetStatus reports it with the other fields.
void DriverManager::MarkEmptied() { generation_.fetch_add(1); }

// Each round waits up to kWatchInterval, skips while not connected, then opens the service manager
// with connect rights and the driver service with query rights. A Stopped or StopPending status is
// handed to OnDriverServiceStopped; any failure to open or query just skips the round.
void DriverManager::WatchDriverService() {
    p::IServiceControl& services = *environment_.services;
    while (watching_.load()) {
        {
            std::unique_lock lock(watcherMutex_);
            environment_.clock->WaitFor(watcherCondition_, lock, kWatchInterval, [this] { return !watching_.load(); });
        }
        // Tested again after the wait, so a stop request that arrives during the wait ends the
        // loop without one more query.
        if (!watching_.load()) return;
        if (!connected_.load()) continue;
        p::ScopedServiceControlHandle manager(services);
        if (services.OpenManager(p::kScManagerConnect, manager.Out()) != 0) continue;
        p::ScopedServiceControlHandle service(services);
        if (services.Open(manager.Get(), kDriverServiceName, p::kServiceQueryStatus, service.Out()) != 0) {
            continue;
        }
        p::ServiceStatusProcess status;
        if (services.QueryStatus(service.Get(), status) != 0) continue;
        if (status.currentState == p::kServiceStopped || status.currentState == p::kServiceStopPending) {
            OnDriverServiceStopped(status.currentState);
        }
    }
}

// Stopped maps to Disconnected and StopPending to Disconnecting. If the client is missing or
// already closed, only the state is published. Otherwise the open client is swapped for a fresh,
// unopened one, so the next Connect starts the service again and opens a new device.
void DriverManager::OnDriverServiceStopped(uint32_t serviceState) {
    const auto state =
        serviceState == p::kServiceStopped ? DriverConnectionState::Disconnected : DriverConnectionState::Disconnecting;
    std::unique_lock lock(connectionMutex_);
    // Read under the lock, so that a Disable finished meanwhile is not undone.
    const bool enabled = enabled_.load();
    if (!client_ || !client_->IsOpen()) {
        SetState(state, enabled, false);
        return;
    }
    Log("the driver service stopped");
    // The swap and the state change happen under the same lock hold, so once connected reads
    // false, GetInterface returns the new client.
    std::shared_ptr<DriverInterface> old = std::exchange(client_, MakeClient());
    SetState(state, enabled, false);
    lock.unlock();
    // Outside the lock: the old client's close may wait seconds for its read, and GetInterface
    // must not wait behind it.
    old->RequestStop();
    // The stop request comes first and the read is cancelled before the close, so a pending
    // block-notification read returns 0 rather than holding the close.
    old->CancelBlockNotificationRead();
    old->Close();
}

// Enabled is cleared first, outside the lock, so that a Connect that takes the lock later returns
// false. The stop request gets its own short lock hold. A second hold then cancels the read,
// closes the client, stops the driver service and puts a fresh client in place. Exceptions are
// written to the file log and not passed on.
void DriverManager::Disable() {
    // Already disabled: the service is not touched again.
    if (!enabled_.load()) return;
    FileLog("disabling protection");
    SetState(DriverConnectionState::Disconnecting, false, false);
    try {
        const std::lock_guard lock(connectionMutex_);
        if (client_) client_->RequestStop();
    } catch (const std::exception& error) {
        FileLog(std::string("error while requesting the stop: ") + error.what());
    }
    {
        const std::lock_guard lock(connectionMutex_);
        try {
            if (client_) {
                client_->CancelBlockNotificationRead();
                client_->Close();
                const bool stopped = client_->StopDriverService();
                FileLog(stopped ? "the driver service stopped" : "the driver service did not stop");
            }
            // A fresh, unopened client takes the place of the closed one, so a later Enable and
            // Connect open a new device; one is made even when there was no client.
            client_ = MakeClient();
        } catch (const std::exception& error) {
            FileLog(std::string("error while disabling: ") + error.what());
        }
        // Still under the lock: a Connect that waited for it finds protection off and leaves it so.
        SetState(DriverConnectionState::Disconnected, false, false);
    }
    FileLog("protection disabled");
}

// Shared by Stop and the destructor: stop request, close, then stop the driver service. Unlike
// Disable, it leaves the closed client in place.
void DriverManager::StopClientAndService() {
    const std::lock_guard lock(connectionMutex_);
    if (!client_) return;
    client_->RequestStop();
    client_->Close();
    client_->StopDriverService();
}

// Stop also clears enabled, so Connect fails until Enable is called again.
void DriverManager::Stop() {
    SetState(DriverConnectionState::Disconnecting, false, false);
    StopClientAndService();
    SetState(DriverConnectionState::Disconnected, false, false);
}

// Like Stop, but the driver service is left running. It also ends and joins the watcher, and it
// sets shutDown_ so the destructor skips its own stop; the closed client stays in place.
void DriverManager::Shutdown() {
    shutDown_.exchange(true);
    {
        const std::lock_guard lock(watcherMutex_);
        watching_.exchange(false);
        watcherCondition_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    SetState(DriverConnectionState::Disconnecting, false, false);
    {
        const std::lock_guard lock(connectionMutex_);
        if (client_) {
            client_->RequestStop();
            client_->CancelBlockNotificationRead();
            client_->Close();
        }
    }
    SetState(DriverConnectionState::Disconnected, false, false);
}

// After a reset, WaitForWake blocks until Wake or its time-out; wake_ starts true, so a wait with
// no prior reset returns at once.
void DriverManager::ResetWake() {
    const std::lock_guard lock(wakeMutex_);
    wake_ = false;
}

void DriverManager::Wake() {
    // Notified under the lock, so that a waiter between its test and its wait cannot miss it.
    const std::lock_guard lock(wakeMutex_);
    wake_ = true;
    wakeCondition_.notify_all();
}

// Returns the predicate's value: true when woken (at once if the flag is already set) and false
// when the duration passes. The wait runs on the environment's clock, so tests drive it with
// virtual time; 5000 means five seconds.
bool DriverManager::WaitForWake(uint32_t durationMs) {
    std::unique_lock lock(wakeMutex_);
    return environment_.clock->WaitFor(wakeCondition_, lock, std::chrono::milliseconds(durationMs),
                                       [this] { return wake_; });
}

}  // namespace qvsky::service
