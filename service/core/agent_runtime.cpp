/*
 * Runs the service around a shared AgentRunState. The constructor fills in a default clock,
 * identity source, module directory and publisher. Start, Stop and Shutdown pass lambdas to a
 * RuntimeLifecycle that sequences them, and RunWorkLoop and RunNotificationLoop pass lambdas to
 * the runner and poller that do the driver and cloud work. Protection counts as active only while
 * it is enabled and no pause is in force, and that test gates driver enabling, connecting, client
 * lookup and the Remote Desktop settings. The notification worker signals its end through the
 * driver manager's wake, which the stop steps wait on before joining. The hand-off flag, guarded
 * by mutex_, chooses between the driver manager's Shutdown and Stop.
 */
#include "service/core/agent_runtime.h"

#include <algorithm>
#include <stdexcept>

#include "service/cloud/https_request_registry.h"
#include "service/cloud/work_loop_pass.h"
#include "service/common/module_paths.h"
#include "service/common/program_version.h"
#include "service/common/settings/computer_identity.h"
#include "service/update/update_monitor_launch.h"

namespace qvsky::service {
namespace {

// Shared by Start and RunWorkLoop, which both reject an empty listener.
constexpr char kListenerRequired[] = "runtime configuration callback is required";

// Goes through u8string so the path reaches the launcher as UTF-8 bytes in a std::string.
std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

// Each missing environment piece gets a default: the system clock, GetComputerIdentity, and the
// module's own directory.
AgentRuntime::AgentRuntime(DriverManager* driverManager, ConfigManager* configManager, RdpLogonMonitor* rdpMonitor,
                           AgentEventPipeServer* eventPipe, AgentRunState& state, AgentRuntimeEnvironment environment)
    : driverManager_(driverManager),
      configManager_(configManager),
      rdpMonitor_(rdpMonitor),
      eventPipe_(eventPipe),
      state_(state),
      clock_(environment.clock ? *environment.clock : platform::SystemClock()),
      identity_(environment.identity ? std::move(environment.identity) : ComputerIdentityProvider(GetComputerIdentity)),
      moduleDirectory_(environment.moduleDirectory.empty() ? ModuleDirectory()
                                                           : std::move(environment.moduleDirectory)),
      publish_(std::move(environment.publish)) {
    // With no publisher given but a pipe present, events go to the pipe. With neither, publish_
    // stays empty.
    if (!publish_ && eventPipe_) {
        publish_ = [pipe = eventPipe_](const agent_contract::AgentEvent& event, bool waitForSubscriber) {
            return pipe->Publish(event, waitForSubscriber);
        };
    }
}

void AgentRuntime::Start(RuntimeLifecycle& lifecycle, const RuntimeConfigStateListener& listener,
                         const NotificationWorkerBody& workerBody) {
    // Throws before any start step has run.
    if (!listener) throw std::invalid_argument(kListenerRequired);
    // A request registry that an earlier run in this process stopped serves this run again.
    ResumeHttpRequests();

    // The lifecycle decides the order and conditions in which these steps run.
    RuntimeStartSteps steps;
    steps.startDriverManager = [this] {
        if (driverManager_) driverManager_->StartWatcher();
    };
    steps.identity = identity_;
    steps.listener = listener;
    steps.storeIdentity = [this](const std::string& identity) { state_.SetDeviceIdentity(identity); };
    steps.setRunningFlags = [this] { SetRunningFlags(); };
    // workerBody is taken by reference here and copied into the thread, so it only has to live
    // through lifecycle.Start.
    steps.startNotificationWorker = [this, &workerBody] { StartNotificationWorker(workerBody); };
    lifecycle.Start(steps);

    // The monitor gets its first settings before it starts, and only when both the store and the
    // monitor exist.
    if (configManager_ && rdpMonitor_) {
        ApplyRdpSettings();
        rdpMonitor_->Start();
    }
}

void AgentRuntime::SetRunningFlags() {
    // A stop that arrived during the start latched its request: the flags stay clear. The second
    // test catches a stop that latches between the first one and the stores.
    if (state_.stopRequested.load()) return;
    state_.serviceRunning.store(true);
    state_.workerRunning.store(true);
    if (state_.stopRequested.load()) ClearRunningFlags();
}

void AgentRuntime::ClearRunningFlags() {
    // Clearing under wakeMutex and then notifying wakes a work loop blocked in WorkLoopWait, which
    // then sees serviceRunning false and returns instead of waiting out its time.
    const std::lock_guard lock(state_.wakeMutex);
    state_.serviceRunning.store(false);
    state_.workerRunning.store(false);
    state_.wakeCondition.notify_all();
}

void AgentRuntime::StartNotificationWorker(const NotificationWorkerBody& workerBody) {
    // Replacing a joinable thread object would end the process.
    if (state_.blockNotificationWorker.joinable()) {
        throw std::logic_error("the block-notification worker is already running");
    }
    // The wake is reset before the thread exists, so only a wake from this worker counts as its
    // end.
    if (driverManager_) driverManager_->ResetWake();
    try {
        state_.blockNotificationWorker = std::thread([this, workerBody] {
            // A supplied body must signal the end itself, as RunNotificationLoop's finished step
            // does. Without a body, the thread signals the end at once.
            if (workerBody) {
                workerBody();
            } else if (driverManager_) {
                driverManager_->Wake();
            }
        });
    } catch (...) {
        // Nothing will signal the end: the stop sequence must not wait for it.
        if (driverManager_) driverManager_->Wake();
        throw;
    }
}

void AgentRuntime::RunWorkLoop(const WorkLoopRunner& runner, const RuntimeConfigStateListener& listener,
                               const SyncStateObserver& observer, const PerPassHook& perPassHook) {
    if (!listener) throw std::invalid_argument(kListenerRequired);

    // The hand-off blocks the work loop until the stop that the update brings about begins.
    const UpdateMonitorLauncher launcher = [this](const std::filesystem::path& setupPath) {
        UpdateMonitorLaunchEnvironment environment;
        environment.clock = &clock_;
        return LaunchUpdateMonitor(PathText(setupPath), *this, environment);
    };
    runner.Run({
        .identity = state_.DeviceIdentity(),
        .version = ProgramVersion(),
        .installerPath = StagedInstallerPath(moduleDirectory_),
        .runMutex = state_.runMutex,
        .pass = {.configListener = listener,
                 .display = [](bool) {},
                 .updateLauncher = launcher,
                 .enabler =
                     [this] {
                         // The driver is enabled only while protection is active.
                         if (IsProtectionActive() && driverManager_) driverManager_->Enable();
                     },
                 .verbose = [this] { return state_.verboseMode.load(); },
                 .perSetLimit = EnforcementPerSetLimit,
                 .enforcementState =
                     [this] {
                         // An inactive protection reports the default, empty enforcement state.
                         if (!IsProtectionActive() || !driverManager_) return EnforcementRuntimeState{};
                         const DriverConnectionStatus status = driverManager_->GetStatus();
                         return EnforcementRuntimeState{status.enabled, status.connected, status.generation};
                     },
                 .connector =
                     [this] {
                         // Enables before connecting. Returns false without touching the driver
                         // when protection is inactive.
                         if (!IsProtectionActive() || !driverManager_) return false;
                         driverManager_->Enable();
                         return driverManager_->Connect();
                     },
                 .clientProvider = [this] { return ActiveClient(); },
                 .observer = observer,
                 .stopRequested = [this] { return !state_.serviceRunning.load(); }},
        .ready = [this] { return driverManager_ != nullptr; },
        .sleep = [this](std::chrono::milliseconds duration) { Sleep(duration); },
        .wait = [this, &perPassHook] { WorkLoopWait(perPassHook); },
    });
}

// Null while protection is inactive or no driver manager exists.
std::shared_ptr<agent_contract::IEnforcementClient> AgentRuntime::ActiveClient() {
    if (!IsProtectionActive() || !driverManager_) return nullptr;
    return driverManager_->GetInterface();
}

void AgentRuntime::RunNotificationLoop(BlockNotificationPoller& poller) {
    poller.RunNotificationLoop(
        kNotificationBatchCapacity,
        {.state =
             [this] {
                 if (!driverManager_) return NotificationRuntimeState{};
                 const DriverConnectionStatus status = driverManager_->GetStatus();
                 // The third value is true only when the driver's state equals Connected.
                 return NotificationRuntimeState{
                     status.enabled, status.connected,
                     status.state == static_cast<uint32_t>(DriverConnectionState::Connected)};
             },
         .read =
             [this](std::vector<_BLOCK_NOTIFICATION>& buffer) {
                 // These failures throw instead of returning an empty read.
                 if (!driverManager_) throw std::runtime_error("Driver manager unavailable");
                 // The reference keeps the client alive for the whole read, also when the manager
                 // replaces it meanwhile.
                 const std::shared_ptr<agent_contract::IEnforcementClient> client = driverManager_->GetInterface();
                 if (!client) throw std::runtime_error("Driver interface unavailable");
                 BlockNotificationRead read;
                 read.count = client->ReadBlockNotifications(buffer, &read.failedWithoutWaiting);
                 return read;
             },
         .credential = [this] { return configManager_ ? configManager_->GetConfiguredText() : std::string(); },
         .identity = [this] { return state_.DeviceIdentity(); },
         .sink = [this](const std::vector<EnrichedNotificationRecord>& batch) { PublishBlocks(batch); },
         .keepRunning = [this] { return state_.workerRunning.load(); },
         .sleep = [this](std::chrono::milliseconds duration) { Sleep(duration); },
         .finished =
             [this] {
                 if (driverManager_) driverManager_->Wake();
             }});
}

// Hands the whole batch to publish_, which may be empty when neither a publisher nor a pipe was
// given.
void AgentRuntime::PublishBlocks(const std::vector<EnrichedNotificationRecord>& batch) {
    PublishConnectionBlockedBatch(batch, publish_);
}

void AgentRuntime::Wake() {
    // Under the wait's mutex, so that a wake just before the wait starts is not lost.
    const std::lock_guard lock(state_.wakeMutex);
    // Stays set until the next WorkLoopWait consumes it, so a wake made while a pass runs ends the
    // following wait at once.
    state_.wakeRequested.store(true);
    state_.wakeCondition.notify_all();
}

// For example, a deadline of -1 leaves protection inactive, and a deadline equal to now leaves it
// active.
bool AgentRuntime::IsProtectionActive() {
    return state_.protectionEnabled.load() &&
           !IsPauseInForce(state_.protectionPausedUntil.load(), clock_.UnixSeconds());
}

void AgentRuntime::WorkLoopWait(const PerPassHook& perPassHook) {
    {
        std::unique_lock lock(state_.wakeMutex);
        const auto woken = [this] { return !state_.serviceRunning.load() || state_.wakeRequested.load(); };
        // The deadline is computed once on the monotonic clock, so repeated slices cannot lengthen
        // the total wait beyond kWorkLoopIdleWait.
        const std::chrono::milliseconds deadline = clock_.Monotonic() + kWorkLoopIdleWait;
        while (!woken()) {
            const std::chrono::milliseconds now = clock_.Monotonic();
            if (now >= deadline) break;
            const std::chrono::milliseconds slice =
                std::min<std::chrono::milliseconds>(deadline - now, kLongestSingleWait);
            // Each slice lasts at most kLongestSingleWait. The loop re-checks the clock after
            // every return, spurious ones included.
            clock_.WaitFor(state_.wakeCondition, lock, slice, woken);
        }
        // The flag is cleared under the lock, so a wake that arrives after this point is kept for
        // the next wait.
        state_.wakeRequested.store(false);
    }
    // The hook is skipped once the service is stopping.
    if (state_.serviceRunning.load() && perPassHook) perPassHook();
    // Re-applied after every wait, so the start or end of a pause reaches the Remote Desktop
    // monitor within one wait.
    if (configManager_ && rdpMonitor_) ApplyRdpSettings();
}

void AgentRuntime::ApplyRdpSettings() {
    // Callers only get here when both configManager_ and rdpMonitor_ exist.
    RdpBruteForceProtectionSettings settings = configManager_->GetRdpBruteForceSettings();
    // Protection switched off or paused means Remote Desktop protection off too.
    if (!IsProtectionActive()) settings.enabled = false;
    rdpMonitor_->ApplySettings(settings);
}

// Fills in the stop steps and lets the lifecycle run them in its order.
void AgentRuntime::Stop(RuntimeLifecycle& lifecycle) {
    RuntimeStopSteps steps;
    steps.clearRunningFlags = [this] { ClearRunningFlags(); };
    steps.workerJoinable = [this] { return state_.blockNotificationWorker.joinable(); };
    steps.waitForWorkerEnd = [this] { return WaitForWorkerEnd(); };
    steps.joinWorker = [this] { JoinWorker(); };
    steps.stopMonitorAndDriverManager = [this] { StopMonitorAndDriverManager(); };
    lifecycle.Stop(steps);
}

// Compared with Stop, this adds cancelling every HTTP request, dropping the worker's thread object
// and reporting stop-pending.
void AgentRuntime::Shutdown(RuntimeLifecycle& lifecycle, const ServiceStatusCallback& reportStatus) {
    RuntimeShutdownSteps steps;
    steps.clearRunningFlags = [this] { ClearRunningFlags(); };
    steps.cancelRequests = [] { CancelAllHttpRequests(); };
    steps.stopMonitorAndDriverManager = [this] { StopMonitorAndDriverManager(); };
    steps.waitForWorkerEnd = [this] { return WaitForWorkerEnd(); };
    steps.workerJoinable = [this] { return state_.blockNotificationWorker.joinable(); };
    steps.joinWorker = [this] { JoinWorker(); };
    steps.destroyWorker = [this] { state_.blockNotificationWorker = std::thread(); };
    // Does nothing when no status callback was given.
    steps.reportStopPending = [&reportStatus] {
        if (reportStatus) reportStatus(kServiceStopPending, 0, kStopPendingWaitHintMs);
    };
    lifecycle.Shutdown(steps);
}

// Takes the same mutex that StopMonitorAndDriverManager holds while it chooses, so the flag cannot
// change in the middle of that choice.
void AgentRuntime::SetUpdateHandOff(bool active) {
    const std::lock_guard lock(mutex_);
    updateHandOff_ = active;
}

// The monitor is stopped first, outside mutex_.
void AgentRuntime::StopMonitorAndDriverManager() {
    if (rdpMonitor_) rdpMonitor_->Stop();
    if (!driverManager_) return;
    const std::lock_guard lock(mutex_);
    if (updateHandOff_) {
        driverManager_->Shutdown();  // the driver service keeps running for the update
    } else {
        driverManager_->Stop();
    }
}

// True at once without a driver manager. Otherwise it is the result of waiting up to
// kWorkerEndWaitMs for the worker's wake.
bool AgentRuntime::WaitForWorkerEnd() { return !driverManager_ || driverManager_->WaitForWake(kWorkerEndWaitMs); }

// Safe to call repeatedly: once joined, the thread is no longer joinable.
void AgentRuntime::JoinWorker() {
    if (state_.blockNotificationWorker.joinable()) state_.blockNotificationWorker.join();
}

// Sleeps through clock_, so a fake clock in tests controls how long it lasts.
void AgentRuntime::Sleep(std::chrono::milliseconds duration) { clock_.SleepFor(duration); }

}  // namespace qvsky::service
