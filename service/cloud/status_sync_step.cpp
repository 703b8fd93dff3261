// The status sync step.
#include "service/cloud/status_sync_step.h"

namespace qvsky::service {

void StatusSyncStep::Log(const std::string& line) const {
    if (log_) log_(line);
}

EnforcementRuntimeState StatusSyncStep::ReadEnforcementState(const WorkLoopPassCallbacks& callbacks) const {
    return callbacks.enforcementState ? callbacks.enforcementState() : EnforcementRuntimeState{};
}

WorkLoopIterationOutcome StatusSyncStep::Run(const std::string& identity, const std::string& version,
                                             const StatusStepRunState& state, const WorkLoopPassCallbacks& callbacks) {
    const StatusStepResult status =
        scheduler_ != nullptr ? scheduler_->RunStatus(callbacks.stopRequested) : StatusStepResult{};

    if (applier_ != nullptr) {
        CloudStatusApplier cloudStatus;
        if (configCoordinator_ != nullptr) {
            cloudStatus = [coordinator = configCoordinator_](const CloudStatusResult& result,
                                                             RuntimeConfigUpdate& update) {
                return coordinator->ApplyCloudStatus(result, update);
            };
        }
        const StatusApplyOutcome applied =
            applier_->Apply(status, callbacks.configListener, cloudStatus, callbacks.display, callbacks.updateLauncher,
                            callbacks.stopRequested);
        if (applied == StatusApplyOutcome::EndLoop) return WorkLoopIterationOutcome::Exit;
        // The setup program is downloaded again at the next check.
        if (applied == StatusApplyOutcome::HandOffFailed && scheduler_ != nullptr) scheduler_->DeferUpdateCheck();
    }

    const EnforcementRuntimeState enforcement = ReadEnforcementState(callbacks);
    // Protection switched off and on again, or a pause begun and ended, between two passes empties
    // the driver while no pass sees it disconnected: the new generation makes it a new connection.
    if (enforcement.generation != state.flags.driverGeneration) {
        state.flags.enforcementConnected = false;
        state.flags.driverGeneration = enforcement.generation;
    }
    if (ensureCoordinator_ != nullptr) {
        // The reference keeps the client alive while the coordinator uses it.
        const auto client = callbacks.clientProvider ? callbacks.clientProvider() : nullptr;
        const WorkLoopIterationOutcome ensured =
            ensureCoordinator_->EnsureCache(state.flags.enforcementConnected, enforcement.connected, client.get(),
                                            state.cache, state.flags.enforcementPopulated, callbacks.stopRequested);
        if (ensured == WorkLoopIterationOutcome::Exit) return ensured;
    }

    state.flags.connectedThisStep = false;
    if (synchronizer_ != nullptr) {
        const EnforcementLink link{
            callbacks.enabler, callbacks.connector,
            [provider = callbacks.enforcementState] { return provider ? provider().connected : false; },
            callbacks.clientProvider};
        const PolicyApplyContext context{.cache = state.access,
                                         .runMutex = state.runMutex,
                                         .times = state.times,
                                         .flags = state.flags,
                                         .enforcement = link,
                                         .stopRequested = callbacks.stopRequested,
                                         .verbose = callbacks.verbose ? callbacks.verbose() : false,
                                         .perSetLimit = callbacks.perSetLimit};
        const WorkLoopIterationOutcome synced =
            synchronizer_->RunSyncCycle(identity, version, context, callbacks.observer);
        if (synced == WorkLoopIterationOutcome::Exit) return synced;
    }

    return Reconnect(state, callbacks);
}

WorkLoopIterationOutcome StatusSyncStep::Reconnect(const StatusStepRunState& state,
                                                   const WorkLoopPassCallbacks& callbacks) const {
    EnforcementFlags& flags = state.flags;
    const EnforcementRuntimeState enforcement = ReadEnforcementState(callbacks);
    if (!enforcement.enabled || enforcement.connected || flags.connectedThisStep) {
        return WorkLoopIterationOutcome::Continue;
    }
    Log("StatusSync: Protection is on but the driver is not connected - connecting the driver now");
    if (!callbacks.connector || !callbacks.connector()) {
        Log("StatusSync: Connecting the driver failed");
        return WorkLoopIterationOutcome::Continue;
    }
    // A new connection (a driver service that restarted, a first connect that failed) holds nothing
    // until the cache is loaded into it, and no cloud reply may come to do that: it is loaded now,
    // as for a new connection found at the start of the step.
    Log("StatusSync: Driver connected - loading the policy cache into it");
    flags.enforcementConnected = false;
    flags.driverGeneration = ReadEnforcementState(callbacks).generation;
    if (ensureCoordinator_ == nullptr) return WorkLoopIterationOutcome::Continue;
    const auto client = callbacks.clientProvider ? callbacks.clientProvider() : nullptr;
    return ensureCoordinator_->EnsureCache(flags.enforcementConnected, true, client.get(), state.cache,
                                           flags.enforcementPopulated, callbacks.stopRequested);
}

}  // namespace qvsky::service
