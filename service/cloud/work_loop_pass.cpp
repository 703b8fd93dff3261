// The factory and the pass of the work loop.
#include "service/cloud/work_loop_pass.h"

#include "platform/program_names/program_names.h"
#include "service/common/module_paths.h"

namespace qvsky::service {

namespace {

int64_t Now(const WorkLoopPassServices& services) {
    return (services.clock != nullptr ? *services.clock : platform::SystemClock()).UnixSeconds();
}

void StoreSyncState(const WorkLoopPassServices& services, agent_contract::SyncState state) {
    services.status->state.store(static_cast<uint32_t>(state));
    services.status->lastSyncAt.store(Now(services));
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
    WorkLoopPreparation preparation;
    if (services.statusSync != nullptr) {
        UnixSecondsClock clock;
        if (services.clock != nullptr) clock = [c = services.clock] { return c->UnixSeconds(); };
        preparation = services.statusSync->PrepareWorkLoop(identity, version, installerPath, runMutex, connector,
                                                           clientProvider, std::move(clock));
    }
    auto run = std::make_shared<WindowsWorkLoopRunState>();
    run->scheduler = std::move(preparation.scheduler);
    run->step = std::move(preparation.step);
    run->cache = std::move(preparation.cache);
    run->runMutex = &runMutex;
    run->identity = identity;
    run->version = version;
    run->times = {preparation.lastTime, preparation.lastRebuild};
    run->flags.enforcementPopulated = preparation.populated;
    return [&services, run](const RuntimeConfigStateListener& configListener, const DisplayHook& display,
                            const UpdateMonitorLauncher& updateLauncher, const EnforcementEnabler& enabler,
                            const VerboseModeCheck& verbose, unsigned perSetLimit,
                            const EnforcementRuntimeStateProvider& enforcementState,
                            const EnforcementConnector& passConnector,
                            const EnforcementClientProvider& passClientProvider, const SyncStateObserver& observer,
                            const StopRequested& stopRequested) {
        return RunWorkLoopIteration(services, *run,
                                    {configListener, display, updateLauncher, enabler, verbose, perSetLimit,
                                     enforcementState, passConnector, passClientProvider, observer, stopRequested});
    };
}

WorkLoopIterationOutcome RunWorkLoopIteration(const WorkLoopPassServices& services, WindowsWorkLoopRunState& run,
                                              const WorkLoopPassCallbacks& callbacks) {
    StoreSyncState(services, agent_contract::SyncState::Running);
    PolicyCacheSlotAccess access(services.cacheTables, run.cache);

    WorkLoopPassCallbacks pass = callbacks;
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
    if (run.step != nullptr) {
        const StatusStepRunState state{run.cache.get(), access, *run.runMutex, run.times, run.flags};
        outcome = run.step->Run(run.identity, run.version, state, pass);
    }
    if (services.statistics != nullptr) services.statistics->GetStatistics();
    return outcome;
}

}  // namespace qvsky::service
