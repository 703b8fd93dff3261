// One status sync step, the body of every work-loop pass: the status poll and its effects, the
// driver's cache load after a new connection, one policy sync cycle, and a reconnect of the driver,
// with the cache loaded into it, when protection is on but the driver is not connected.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "service/cloud/policy_cache_coordinator.h"
#include "service/cloud/policy_data_request.h"
#include "service/cloud/status_result_applier.h"
#include "service/cloud/status_update_scheduler.h"

namespace qvsky::service {

using VerboseModeCheck = std::function<bool()>;

// What the agent runtime hands to every pass; any callback may be empty.
struct WorkLoopPassCallbacks {
    RuntimeConfigStateListener configListener;
    DisplayHook display;
    UpdateMonitorLauncher updateLauncher;
    EnforcementEnabler enabler;
    VerboseModeCheck verbose;
    uint32_t perSetLimit = EnforcementPerSetLimit;
    EnforcementRuntimeStateProvider enforcementState;
    EnforcementConnector connector;
    EnforcementClientProvider clientProvider;
    SyncStateObserver observer;
    StopRequested stopRequested;
};

// The run state's cache and what the pass advances in it.
struct StatusStepRunState {
    IPersistentEnforcementPolicyCache* cache = nullptr;
    PolicyCacheAccess& access;
    std::mutex& runMutex;
    PolicyCacheTimes& times;
    EnforcementFlags& flags;
};

class StatusSyncStep {
public:
    // Every pointer may be null: its part of the step is then skipped.
    StatusSyncStep(StatusUpdateScheduler* scheduler, const StatusResultApplier* applier,
                   RuntimeConfigCoordinator* configCoordinator, PolicyCacheCoordinator* ensureCoordinator,
                   PolicySynchronizer* synchronizer, LogCallback log)
        : scheduler_(scheduler),
          applier_(applier),
          configCoordinator_(configCoordinator),
          ensureCoordinator_(ensureCoordinator),
          synchronizer_(synchronizer),
          log_(std::move(log)) {}

    // Exit ends the work loop: a stop was requested, or the update was handed over.
    WorkLoopIterationOutcome Run(const std::string& identity, const std::string& version,
                                 const StatusStepRunState& state, const WorkLoopPassCallbacks& callbacks);

private:
    EnforcementRuntimeState ReadEnforcementState(const WorkLoopPassCallbacks& callbacks) const;
    // Connects the driver when protection is on but the driver is not connected, and loads the cache
    // into the new connection. Exit when a stop was requested before the load.
    WorkLoopIterationOutcome Reconnect(const StatusStepRunState& state, const WorkLoopPassCallbacks& callbacks) const;
    void Log(const std::string& line) const;

    StatusUpdateScheduler* scheduler_;
    const StatusResultApplier* applier_;
    RuntimeConfigCoordinator* configCoordinator_;
    PolicyCacheCoordinator* ensureCoordinator_;
    PolicySynchronizer* synchronizer_;
    LogCallback log_;
};

}  // namespace qvsky::service
