// The run context of a started service: starts the driver manager's watcher, the
// block-notification worker and the Remote Desktop monitor in a fixed order, runs the work loop on
// the calling thread with the callbacks through which it reaches the driver, publishes the blocks
// the worker reads, and stops everything again in a fixed order with bounded waits. Whether the
// work loop may touch the driver at all follows from the protection switch and the pause deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "service/cloud/status_result_applier.h"
#include "service/cloud/work_loop_runner.h"
#include "service/common/settings/config_manager.h"
#include "service/common/update_hand_off.h"
#include "service/core/agent_run_state.h"
#include "service/core/enriched_notification.h"
#include "service/core/pipes/event_pipe_server.h"
#include "service/core/runtime_lifecycle.h"
#include "service/enforcement/block_notification_poller.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/rdp_logon_monitor.h"

namespace qvsky::service {

// The block-notification worker's body; the composition root supplies it.
using NotificationWorkerBody = std::function<void()>;
// Run after every wait of the work loop while the service runs.
using PerPassHook = std::function<void()>;
// Reports a service state with its exit code and wait hint to the service manager.
using ServiceStatusCallback = std::function<void(uint32_t state, uint32_t exitCode, uint32_t waitHintMs)>;

inline constexpr uint32_t kNotificationBatchCapacity = 1024;
inline constexpr uint32_t kWorkerEndWaitMs = 5000;
inline constexpr uint32_t kStopPendingWaitHintMs = 3000;
inline constexpr uint32_t kServiceStopPending = 3;  // SERVICE_STOP_PENDING
inline constexpr std::chrono::minutes kWorkLoopIdleWait{1};
inline constexpr std::chrono::hours kLongestSingleWait{24};

// The seams of the runtime; the defaults are the real ones.
struct AgentRuntimeEnvironment {
    platform::IClock* clock = nullptr;
    // The cached computer identity.
    ComputerIdentityProvider identity;
    // Where the update stages a downloaded setup program: the program's own folder.
    std::string moduleDirectory;
    // Hands one event to the event pipe; bound to the runtime's pipe server when empty.
    AgentEventPublisher publish;
};

class AgentRuntime : public IUpdateHandOffSite {
public:
    // Every pointer may be null; none is owned. `state` outlives the runtime.
    AgentRuntime(DriverManager* driverManager, ConfigManager* configManager, RdpLogonMonitor* rdpMonitor,
                 AgentEventPipeServer* eventPipe, AgentRunState& state, AgentRuntimeEnvironment environment = {});
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    // Throws std::invalid_argument when `listener` is empty; passes on the identity errors.
    void Start(RuntimeLifecycle& lifecycle, const RuntimeConfigStateListener& listener,
               const NotificationWorkerBody& workerBody);
    // Runs the work loop on the calling thread until it ends. Throws std::invalid_argument when
    // `listener` is empty.
    void RunWorkLoop(const WorkLoopRunner& runner, const RuntimeConfigStateListener& listener,
                     const SyncStateObserver& observer, const PerPassHook& perPassHook);
    // The worker thread's loop; returns when the worker is told to stop.
    void RunNotificationLoop(BlockNotificationPoller& poller);

    void Wake();
    bool IsProtectionActive();

    // The clean-up after a failed start.
    void Stop(RuntimeLifecycle& lifecycle);
    // The orderly stop; `reportStatus` may be empty.
    void Shutdown(RuntimeLifecycle& lifecycle, const ServiceStatusCallback& reportStatus);

    // Set while an update monitor takes over: the stop then leaves the driver service running.
    void SetUpdateHandOff(bool active);

    // The update hand-off's side of the runtime: its mutex, the running flag and the hand-off flag.
    std::mutex& RuntimeMutex() override { return mutex_; }
    bool ServiceRunning() override { return state_.serviceRunning.load(); }
    void SetHandOffLocked(bool active) override { updateHandOff_ = active; }

    // The wait between two work-loop passes.
    void WorkLoopWait(const PerPassHook& perPassHook);
    // Publishes the blocks of one driver read.
    void PublishBlocks(const std::vector<EnrichedNotificationRecord>& batch);

private:
    void StartNotificationWorker(const NotificationWorkerBody& workerBody);
    void SetRunningFlags();
    void ClearRunningFlags();
    void ApplyRdpSettings();
    void StopMonitorAndDriverManager();
    bool WaitForWorkerEnd();
    void JoinWorker();
    std::shared_ptr<agent_contract::IEnforcementClient> ActiveClient();
    void Sleep(std::chrono::milliseconds duration);

    DriverManager* driverManager_;
    ConfigManager* configManager_;
    RdpLogonMonitor* rdpMonitor_;
    AgentEventPipeServer* eventPipe_;
    AgentRunState& state_;
    platform::IClock& clock_;
    ComputerIdentityProvider identity_;
    std::string moduleDirectory_;
    AgentEventPublisher publish_;
    // Guards the hand-off flag and the choice between the two driver-manager stops.
    std::mutex mutex_;
    bool updateHandOff_ = false;
};

}  // namespace qvsky::service
