// The service's side of the work loop: the factory that starts a run (the scheduler, the step and
// the cache loaded into the driver) and the pass itself, which keeps the service's policy-sync
// state for the health report and the desktop, and refreshes the threat statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "service/cloud/statistics_client.h"
#include "service/cloud/status_sync.h"
#include "service/cloud/work_loop_runner.h"

namespace qvsky::service {

// The policy-sync fields of the service that a pass writes and the health report reads.
struct PolicySyncStatus {
    std::atomic<uint32_t> state{static_cast<uint32_t>(agent_contract::SyncState::Idle)};
    std::atomic<int64_t> lastSyncAt{0};            // Unix seconds, 0 = none
    std::atomic<int64_t> lastSuccessfulSyncAt{0};  // Unix seconds, 0 = none
    // The run's policy cache is open and the driver connection holds it, as of the driver manager's
    // generation beside it; without it the driver gets no policy, and the service does not count as
    // protected.
    std::atomic<bool> driverHoldsCache{false};
    std::atomic<uint64_t> driverCacheGeneration{0};
};

// What the factory and the pass touch of the service; the pointers may be null except `status`.
struct WorkLoopPassServices {
    PolicySyncStatus* status = nullptr;
    StatusSync* statusSync = nullptr;
    StatisticsClient* statistics = nullptr;
    // The cache file's tables, under every pass's cache access.
    IPersistentEnforcementPolicyCacheBackend* cacheTables = nullptr;
    platform::IClock* clock = nullptr;  // the system clock when null
    // The driver manager's generation (see EnforcementRuntimeState); 0 throughout when empty.
    std::function<uint64_t()> driverGeneration;
};

// One run of the loop, shared by its passes.
struct WindowsWorkLoopRunState {
    std::unique_ptr<StatusUpdateScheduler> scheduler;
    std::unique_ptr<StatusSyncStep> step;
    std::unique_ptr<IPersistentEnforcementPolicyCache> cache;
    std::mutex* runMutex = nullptr;
    std::string identity;
    std::string version;
    PolicyCacheTimes times;
    EnforcementFlags flags;
};

// The platform's setup program name ("QVSkyAPI_Setup.exe" on Windows) in the module directory: where
// a downloaded setup program is staged, under the only name the download and the monitor accept.
std::filesystem::path StagedInstallerPath(const std::string& moduleDirectory);

// The factory's body: prepares a run and returns its iteration. `services` must outlive the
// iteration.
WorkLoopIteration CreateWorkLoopIteration(const WorkLoopPassServices& services, const std::string& identity,
                                          const std::string& version, const std::filesystem::path& installerPath,
                                          std::mutex& runMutex, const EnforcementConnector& connector,
                                          const EnforcementClientProvider& clientProvider);

// The iteration's body: one pass over `run`.
WorkLoopIterationOutcome RunWorkLoopIteration(const WorkLoopPassServices& services, WindowsWorkLoopRunState& run,
                                              const WorkLoopPassCallbacks& callbacks);

}  // namespace qvsky::service
