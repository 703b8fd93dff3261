// The Remote Desktop logon monitor: one thread that every 10 s reads new failed logons from the
// event log and hands them to the brute-force tracker, which it owns together with the protection
// settings. Every access to the tracker, from its thread and from the service's others (settings,
// quarantine list, snapshot, stop), is serialised by one mutex; the event log is read outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "contract/records.h"
#include "platform/clock/clock.h"
#include "platform/event_log/event_log.h"
#include "service/common/enforcement_client.h"
#include "service/common/service_log.h"
#include "service/common/settings/rdp_settings.h"
#include "service/enforcement/rdp_brute_force_tracker.h"

namespace qvsky::service {

class DriverManager;

// The seams of the monitor; the defaults are the real ones. `clock` times the poll's wait (its
// monotonic time); `now` is the system clock in 100-ns units since 1970; `driverInterface`, when
// set, stands for the driver manager's current client.
struct RdpLogonMonitorEnvironment {
    platform::IEventLog* eventLog = nullptr;
    platform::IClock* clock = nullptr;
    std::function<int64_t()> now;
    std::function<std::shared_ptr<agent_contract::IEnforcementClient>()> driverInterface;
};

class RdpLogonMonitor {
public:
    RdpLogonMonitor(DriverManager* driverManager, LogCallback log, RdpLogonMonitorEnvironment environment = {});
    ~RdpLogonMonitor();
    RdpLogonMonitor(const RdpLogonMonitor&) = delete;
    RdpLogonMonitor& operator=(const RdpLogonMonitor&) = delete;

    void ApplySettings(const RdpBruteForceProtectionSettings& settings);
    // Starts the thread once; throws std::system_error when it cannot be created.
    void Start();
    void RequestStop();
    // Joins the thread (std::system_error when called on it) and removes every ban.
    void Stop();
    std::vector<agent_contract::ActiveQuarantineRecord> GetActiveQuarantines(uint32_t maxCount);
    QuarantineCounts GetQuarantineCounts();

    static constexpr std::chrono::seconds kPollInterval{10};

private:
    void Run();
    void WaitForNextPoll();
    // The driver client only while its device is open; empty otherwise. The first time in the run
    // that the device is open, the driver's address rules are cleared first. Caller holds `mutex_`.
    std::shared_ptr<agent_contract::IEnforcementClient> GetOpenEnforcementClient();
    void Log(const std::string& text) const;

    DriverManager* driverManager_;
    LogCallback log_;
    platform::IEventLog& eventLog_;
    platform::IClock& clock_;
    std::function<int64_t()> now_;
    std::function<std::shared_ptr<agent_contract::IEnforcementClient>()> driverInterface_;

    std::mutex mutex_;
    std::condition_variable wakeCondition_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> running_{false};
    RdpBruteForceTracker tracker_;
    RdpBruteForceProtectionSettings settings_;
    int64_t enabledSince_ = 0;
    bool rulesCleared_ = false;
};

// The system clock in 100-ns units since 1970-01-01 UTC.
int64_t SystemTimeNow();

}  // namespace qvsky::service
