// The factory and the pass of the work loop.
#include "service/cloud/work_loop_pass.h"

#include "platform/program_names/program_names.h"
#include "service/cloud/protection_bound_client.h"
#include "service/common/module_paths.h"

namespace qvsky::service {

namespace {

// Uses the injected clock, or the platform's system clock when none is set.
int64_t Now(const WorkLoopPassServices& services) {
    return (services.clock != nullptr ? *services.clock : platform::SystemClock()).UnixSeconds();
}

// Every state change also stamps lastSyncAt, so the time moves on each observer report as well as
// at a pass's start.
void StoreSyncState(const WorkLoopPassServices& services, agent_contract::SyncState state) {
    services.status->state.store(static_cast<uint32_t>(state));
    services.status->lastSyncAt.store(Now(services));
}

void PublishDriverHoldsCache(const WorkLoopPassServices& services, const WindowsWorkLoopRunState& run) {
    // The flag needs all three: a cache, that cache open, and the enforcement connection up. The
    // generation is a separate atomic stored first, so a reader may see the two from different
    // passes.
    services.status->driverCacheGeneration.store(run.flags.driverGeneration);
    services.status->driverHoldsCache.store(run.cache != nullptr && run.cache->IsOpen() &&
                                            run.flags.enforcementConnected);
}

}  // namespace

std::filesystem::path StagedInstallerPath(const std::string& moduleDirectory) {
    // Read as UTF-8 on every platform, not in the process's code page.
    const std::string joined = JoinPath(moduleDirectory, platform::kSetupProgramFileName);
    return std::filesystem::path(std::u8string(joined.begin(), joined.end()));
}

WorkLoopIteration CreateWorkLoopIteration(const WorkLoopPassServices& services, const std::string& identity,
                                          const std::string& version, const std::filesystem::path& installerPath,
                                          std::mutex& runMutex, const EnforcementConnector& connector,
                                          const EnforcementClientProvider& clientProvider) {
    // Read once the start has connected the driver and before it loads the cache: a clear during
    // that load is a new generation for the first pass.
    uint64_t generation = 0;
    // Leaves generation at 0 when no driverGeneration callback is set.
    const auto readGeneration = [&services, &generation] {
        if (services.driverGeneration) generation = services.driverGeneration();
    };
    WorkLoopPreparation preparation;
    if (services.statusSync != nullptr) {
        UnixSecondsClock clock;
        if (services.clock != nullptr) clock = [c = services.clock] { return c->UnixSeconds(); };
        // The generation is read right after the connect attempt, whether or not it succeeded; an
        // empty connector counts as not connected.
        const EnforcementConnector connectAndRead = [&connector, &readGeneration] {
            const bool connected = connector && connector();
            readGeneration();
            return connected;
        };
        preparation = services.statusSync->PrepareWorkLoop(identity, version, installerPath, runMutex, connectAndRead,
                                                           BindToProtection(clientProvider), std::move(clock));
    } else {
        // Without a status sync the preparation stays default-constructed, and the generation is
        // still read here.
        readGeneration();
    }
    // Shared, so every copy of the returned iteration works on the same run state across passes.
    auto run = std::make_shared<WindowsWorkLoopRunState>();
    run->scheduler = std::move(preparation.scheduler);
    run->step = std::move(preparation.step);
    run->cache = std::move(preparation.cache);
    run->runMutex = &runMutex;
    run->identity = identity;
    run->version = version;
    run->times = {preparation.lastTime, preparation.lastRebuild};
    run->flags.enforcementPopulated = preparation.populated;
    run->flags.enforcementConnected = preparation.enforcementConnected;
    run->flags.driverGeneration = generation;
    // Published once at the start, so the health report reflects the start's load before the first
    // pass ends.
    PublishDriverHoldsCache(services, *run);
    return [&services, run](const WorkLoopPassCallbacks& callbacks) {
        return RunWorkLoopIteration(services, *run, callbacks);
    };
}

WorkLoopIterationOutcome RunWorkLoopIteration(const WorkLoopPassServices& services, WindowsWorkLoopRunState& run,
                                              const WorkLoopPassCallbacks& callbacks) {
    // Each pass begins as Running and stamps lastSyncAt.
    StoreSyncState(services, agent_contract::SyncState::Running);
    PolicyCacheSlotAccess access(services.cacheTables, run.cache);

    WorkLoopPassCallbacks pass = callbacks;
    pass.clientProvider = BindToProtection(callbacks.clientProvider);
    // The pass's observer wraps the caller's: it records the state, stamps lastSuccessfulSyncAt
    // and refreshes the statistics on success, then forwards the report if a forward is set.
    pass.observer = [&services, forward = callbacks.observer](agent_contract::SyncState state,
                                                              const std::string& text) {
        StoreSyncState(services, state);
        if (state == agent_contract::SyncState::Succeeded) {
            services.status->lastSuccessfulSyncAt.store(Now(services));
            if (services.statistics != nullptr) services.statistics->GetStatistics();
        }
        if (forward) forward(state, text);
    };

    WorkLoopIterationOutcome outcome = WorkLoopIterationOutcome::Continue;
    // With no step the pass only republishes and refreshes, and it returns Continue.
    if (run.step != nullptr) {
        const StatusStepRunState state{run.cache.get(), access, *run.runMutex, run.times, run.flags};
        outcome = run.step->Run(run.identity, run.version, state, pass);
    }
    // Republished after the step, so the published flag follows whatever the step left in the
    // run's cache and flags.
    PublishDriverHoldsCache(services, run);
    // Statistics are refreshed after every pass, so a pass reported as succeeded refreshes them
    // twice.
    if (services.statistics != nullptr) services.statistics->GetStatistics();
    return outcome;
}

}  // namespace qvsky::service
