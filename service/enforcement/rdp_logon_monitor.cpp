// The monitor thread's poll and wait, and the calls of the service's other threads.
#include "service/enforcement/rdp_logon_monitor.h"

#include <system_error>

#include "service/enforcement/driver_manager.h"
#include "service/enforcement/rdp_event_log_reader.h"

namespace qvsky::service {

int64_t SystemTimeNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

RdpLogonMonitor::RdpLogonMonitor(DriverManager* driverManager, LogCallback log, RdpLogonMonitorEnvironment environment)
    : driverManager_(driverManager),
      log_(std::move(log)),
      eventLog_(environment.eventLog != nullptr ? *environment.eventLog : platform::SystemEventLog()),
      clock_(environment.clock != nullptr ? *environment.clock : platform::SystemClock()),
      now_(environment.now ? std::move(environment.now) : std::function<int64_t()>(SystemTimeNow)),
      driverInterface_(std::move(environment.driverInterface)),
      tracker_(log_),
      enabledSince_(now_()) {}

RdpLogonMonitor::~RdpLogonMonitor() {
    try {
        Stop();
    } catch (const std::system_error& error) {
        // Destroyed on its own thread: the thread cannot join itself, so it is left to end alone.
        Log(std::string("Stop failed: ") + error.what());
        if (thread_.joinable()) thread_.detach();
    }
}

void RdpLogonMonitor::Log(const std::string& text) const {
    if (log_) log_("RdpLogonMonitor: " + text);
}

std::shared_ptr<agent_contract::IEnforcementClient> RdpLogonMonitor::GetOpenEnforcementClient() {
    std::shared_ptr<agent_contract::IEnforcementClient> client;
    if (driverInterface_) {
        client = driverInterface_();
    } else if (driverManager_ != nullptr) {
        client = driverManager_->GetInterface();
    }
    if (!client || !client->IsOpen()) return nullptr;
    // Rules of an earlier run (one that crashed, or whose stop did not reach the driver) are in no
    // tracker and would block their addresses until they expire. The service opens the device after
    // the monitor has started, so this is done when the monitor first has it, not at the start.
    if (!rulesCleared_) {
        rulesCleared_ = client->ClearIpRules();
        if (!rulesCleared_) Log("Failed to clear the driver's address rules");
    }
    return client;
}

void RdpLogonMonitor::ApplySettings(const RdpBruteForceProtectionSettings& settings) {
    std::lock_guard lock(mutex_);
    const int64_t now = now_();
    const bool wasEnabled = settings_.enabled;
    settings_ = settings;
    if (!wasEnabled && settings_.enabled) enabledSince_ = now;
    const auto client = GetOpenEnforcementClient();
    if (!tracker_.ApplySettings(settings_, client, now)) {
        settings_ = RdpBruteForceProtectionSettings{};
        settings_.enabled = false;
        tracker_.ApplySettings(settings_, client, now);
    }
    // Ends the monitor's current wait slice; the poll itself still waits for its interval.
    wakeCondition_.notify_all();
}

void RdpLogonMonitor::Start() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    {
        std::lock_guard lock(mutex_);
        GetOpenEnforcementClient();
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        running_ = false;
        throw;
    }
}

void RdpLogonMonitor::RequestStop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    wakeCondition_.notify_all();
}

void RdpLogonMonitor::Stop() {
    RequestStop();
    // The monitor thread may run before Start has stored its handle: it knows itself by its own id.
    if (threadId_.load() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (!tracker_.RemoveAllBans(GetOpenEnforcementClient())) Log("Failed to remove the quarantine bans at stop");
}

std::vector<agent_contract::ActiveQuarantineRecord> RdpLogonMonitor::GetActiveQuarantines(uint32_t maxCount) {
    std::lock_guard lock(mutex_);
    return tracker_.GetActiveQuarantines(now_(), maxCount);
}

QuarantineCounts RdpLogonMonitor::GetQuarantineCounts() {
    std::lock_guard lock(mutex_);
    return tracker_.GetCounts(now_());
}

void RdpLogonMonitor::Run() {
    threadId_ = std::this_thread::get_id();
    RdpEventLogReader reader(eventLog_, log_, now_);
    reader.Initialize();
    while (running_) {
        bool enabled;
        {
            std::lock_guard lock(mutex_);
            enabled = settings_.enabled;
        }
        if (enabled) {
            const std::vector<RdpLogonFailure> failures = reader.ReadFailures();
            const int64_t now = now_();
            std::unique_lock lock(mutex_);
            // Switched off while the log was read: these failures must not count.
            if (!settings_.enabled) continue;
            const auto client = GetOpenEnforcementClient();
            for (const RdpLogonFailure& failure : failures) {
                if (failure.time >= enabledSince_) tracker_.RecordFailure(failure, client, now);
            }
            tracker_.ExpireBans(client, now);
            tracker_.SyncWithDriver(client, now);
        } else {
            const int64_t now = now_();
            std::lock_guard lock(mutex_);
            // With protection off this removes any ban still left in the driver.
            if (!settings_.enabled) tracker_.SyncWithDriver(GetOpenEnforcementClient(), now);
        }
        WaitForNextPoll();
    }
}

void RdpLogonMonitor::WaitForNextPoll() {
    std::unique_lock lock(mutex_);
    // A wake-up while running only ends one wait: the poll still comes a whole interval after the last.
    const auto deadline = clock_.Monotonic() + std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    while (running_) {
        const auto now = clock_.Monotonic();
        if (now >= deadline) break;
        clock_.WaitFor(wakeCondition_, lock, deadline - now, [this] { return !running_.load(); });
    }
}

}  // namespace qvsky::service
