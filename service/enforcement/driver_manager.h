// The service's connection to the filter driver: the current client, the connection state, the
// start and stop of the driver service, a watcher that notices the service stopping underneath,
// and the wake flag with which the stop sequence waits for the block-notification worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/enforcement/driver_interface.h"

namespace qvsky::service {

enum class DriverConnectionState : uint32_t {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Disconnecting = 3,
    Disconnected = 4,
};

struct DriverConnectionStatus {
    uint32_t state = 0;
    bool enabled = false;
    bool connected = false;
    // Advanced by every device opened and by MarkEmptied: the tables may no longer hold what was
    // loaded into them before.
    uint64_t generation = 0;
};

// The seams of the driver manager; the defaults are the real ones. `fileLog` writes a line to the
// service log file whatever the debug mode.
struct DriverManagerEnvironment {
    std::function<std::shared_ptr<DriverInterface>(const LogCallback& log)> makeClient;
    platform::IServiceControl* services = nullptr;
    platform::IClock* clock = nullptr;
    std::function<void(const std::string& line)> fileLog;
};

class DriverManager {
public:
    explicit DriverManager(LogCallback log, DriverManagerEnvironment environment = {});
    ~DriverManager();
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    bool StartWatcher();
    void Enable();
    bool Connect();
    std::shared_ptr<agent_contract::IEnforcementClient> GetInterface();
    DriverConnectionStatus GetStatus() const;
    void Disable();
    // Called after the driver's tables were emptied outside the work loop (protection switched off,
    // a pause): the work loop loads the cache into them again once protection is active.
    void MarkEmptied();
    void Stop();
    void Shutdown();
    void ResetWake();
    void Wake();
    bool WaitForWake(uint32_t durationMs);

private:
    void WatchDriverService();
    void OnDriverServiceStopped(uint32_t serviceState);
    std::shared_ptr<DriverInterface> MakeClient();
    void SetState(DriverConnectionState state, bool enabled, bool connected);
    void StopClientAndService();
    void Log(const std::string& text);
    void FileLog(const std::string& text);

    std::shared_ptr<DriverInterface> client_;
    std::mutex connectionMutex_;
    std::atomic<uint32_t> state_{static_cast<uint32_t>(DriverConnectionState::Idle)};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> watching_{false};
    std::atomic<bool> shutDown_{false};
    std::thread watcher_;
    // Ends the watcher's 500 ms wait early when it is told to stop.
    std::mutex watcherMutex_;
    std::condition_variable watcherCondition_;
    bool wake_ = true;
    std::condition_variable wakeCondition_;
    std::mutex wakeMutex_;
    LogCallback log_;
    DriverManagerEnvironment environment_;
};

}  // namespace qvsky::service
