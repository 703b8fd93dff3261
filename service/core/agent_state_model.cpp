// The agent state model: records from snapshots, changes through callbacks, events after changes.
#include "service/core/agent_state_model.h"

#include <optional>
#include <utility>

#include "contract/ascii_whitespace.h"
#include "contract/event_builders.h"
#include "contract/normalizers.h"

namespace qvsky::service {

using agent_contract::AgentConfiguration;
using agent_contract::AgentEventKind;
using agent_contract::AgentStatus;
using agent_contract::ProtectionState;
using agent_contract::StatisticsSnapshot;
using agent_contract::SyncState;

namespace {

// Bit marking a sync request that has not yet been answered by a report; it sits above the state
// byte so that the flag and the state live in one atomic word and change together.
constexpr uint32_t kSyncPending = 0x100;
constexpr uint32_t kSyncStateMask = 0xFF;

// Packs the pending flag and a sync state into one word; the state is masked to the low byte so it
// can never set the pending bit.
constexpr uint32_t SyncProgress(bool pending, SyncState state) {
    return (pending ? kSyncPending : 0) | (static_cast<uint32_t>(state) & kSyncStateMask);
}

// Any negative deadline collapses to -1, the indefinite pause, so that -5 and -1 read the same;
// zero (not paused) and positive deadlines pass through unchanged.
int64_t NormalizeDeadline(int64_t deadline) { return deadline < 0 ? -1 : deadline; }

// Statistics travel with an event only once something was fetched.
std::optional<StatisticsSnapshot> IfFetched(const StatisticsSnapshot& statistics) {
    // A fetch time of zero means no statistics were ever fetched, so none are attached rather than
    // an empty snapshot.
    if (statistics.fetchedAtUnixSeconds == 0) return std::nullopt;
    return statistics;
}

}  // namespace

// Every builder below runs the raw snapshot through here first, so text fields, language tag,
// pause deadlines and pause policy are compared and copied in one form.
AgentServiceSnapshot NormalizeSnapshot(AgentServiceSnapshot snapshot) {
    snapshot.clientCredential = TrimAsciiWhitespace(snapshot.clientCredential);
    snapshot.platformAgentName = TrimAsciiWhitespace(snapshot.platformAgentName);
    snapshot.agentVersion = TrimAsciiWhitespace(snapshot.agentVersion);
    snapshot.deviceIdentity = TrimAsciiWhitespace(snapshot.deviceIdentity);
    snapshot.availableUpdateVersion = TrimAsciiWhitespace(snapshot.availableUpdateVersion);
    snapshot.languageCode = agent_contract::NormalizeLanguageTag(snapshot.languageCode);
    snapshot.localProtectionPausedUntilUnixSeconds = NormalizeDeadline(snapshot.localProtectionPausedUntilUnixSeconds);
    snapshot.protectionPausedUntilUnixSeconds = NormalizeDeadline(snapshot.protectionPausedUntilUnixSeconds);
    snapshot.protectionPausePolicy = NormalizePausePolicy(snapshot.protectionPausePolicy);
    return snapshot;
}

AgentStateModel::AgentStateModel(Callbacks callbacks, platform::IClock& clock)
    : callbacks_(std::move(callbacks)), clock_(clock) {}

AgentServiceSnapshot AgentStateModel::GetSnapshot() const {
    // Without a provider every query sees a default-constructed snapshot rather than failing.
    return callbacks_.snapshotProvider ? callbacks_.snapshotProvider() : AgentServiceSnapshot{};
}

AgentStatus AgentStateModel::GetStatus() const { return BuildAgentStatus(GetSnapshot()); }

AgentConfiguration AgentStateModel::GetConfiguration() const { return BuildAgentConfiguration(GetSnapshot()); }

StatisticsSnapshot AgentStateModel::GetStatistics() const { return BuildStatisticsSnapshot(GetSnapshot()); }

SyncState AgentStateModel::CurrentSyncState() const {
    // The sync state comes from the model's own atomic word, not from the snapshot; the mask drops
    // the pending bit.
    return static_cast<SyncState>(syncProgress_.load() & kSyncStateMask);
}

AgentStatus AgentStateModel::BuildAgentStatus(const AgentServiceSnapshot& raw) const {
    const AgentServiceSnapshot snapshot = NormalizeSnapshot(raw);
    AgentStatus status;
    // Paused outranks enforcement: a running, enabled agent with deadline -1 or any future time
    // reads Paused even when enforcement is available; only with no pause does enforcement decide
    // between Protected and Degraded.
    if (snapshot.agentRunning && snapshot.protectionEnabled) {
        if (snapshot.protectionPausedUntilUnixSeconds != 0) {
            status.protectionState = ProtectionState::Paused;
            status.statusText = "Paused";
        } else if (snapshot.enforcementAvailable) {
            status.protectionState = ProtectionState::Protected;
            status.statusText = "Protected";
        } else {
            status.protectionState = ProtectionState::Degraded;
            status.statusText = "Degraded";
        }
    } else {
        status.protectionState = ProtectionState::NotProtected;
        status.statusText = "Not Protected";
    }
    status.syncState = CurrentSyncState();
    status.updateState = snapshot.updateState;
    status.lastUpdateCheckAtUnixSeconds = snapshot.lastUpdateCheckAtUnixSeconds;
    status.lastSuccessfulUpdateCheckAtUnixSeconds = snapshot.lastSuccessfulUpdateCheckAtUnixSeconds;
    status.availableUpdateVersion = snapshot.availableUpdateVersion;
    status.deviceIdentityState = snapshot.deviceIdentity.empty() ? agent_contract::DeviceIdentityState::None
                                                                 : agent_contract::DeviceIdentityState::Present;
    status.agentRunning = snapshot.agentRunning;
    status.enforcementAvailable = snapshot.enforcementAvailable;
    status.notificationsEnabled = snapshot.showBlockNotifications;
    status.debugMode = snapshot.debugMode;
    status.verboseMode = snapshot.verboseMode;
    // Only the presence of a credential is reported, never its value.
    status.reservedFlag = !snapshot.clientCredential.empty();
    status.launchAtStartupSupported = snapshot.launchAtStartupSupported;
    status.launchAtStartupEnabled = snapshot.launchAtStartupEnabled;
    status.activeQuarantineCount = snapshot.activeQuarantineCount;
    status.pendingQuarantineCount = snapshot.pendingQuarantineCount;
    status.rdpBruteForceQuarantineCount = snapshot.rdpBruteForceQuarantineCount;
    status.protectionPausedUntilUnixSeconds = snapshot.protectionPausedUntilUnixSeconds;
    status.protectionPauseAllowed = snapshot.protectionPausePolicy.userPauseAllowed;
    status.protectionPauseMaxSeconds = snapshot.protectionPausePolicy.maxPauseSeconds;
    status.protectionPauseIndefiniteAllowed = snapshot.protectionPausePolicy.indefinitePauseAllowed;
    status.platformAgentName = snapshot.platformAgentName;
    status.agentVersion = snapshot.agentVersion;
    status.deviceIdentity = snapshot.deviceIdentity;
    // The encoder writes the fields as given, so the status leaves here in its canonical form
    // (this also settles update times that went negative or out of order).
    return agent_contract::NormalizeAgentStatus(std::move(status));
}

AgentConfiguration AgentStateModel::BuildAgentConfiguration(const AgentServiceSnapshot& raw) const {
    const AgentServiceSnapshot snapshot = NormalizeSnapshot(raw);
    AgentConfiguration configuration;
    configuration.debugMode = snapshot.debugMode;
    configuration.verboseMode = snapshot.verboseMode;
    configuration.languageCode = snapshot.languageCode;
    configuration.showBlockNotifications = snapshot.showBlockNotifications;
    configuration.localProtectionPausedUntilUnixSeconds = snapshot.localProtectionPausedUntilUnixSeconds;
    return configuration;
}

// Returns an empty snapshot when no projection is set, so callers such as IfFetched see a zero
// fetch time and attach nothing.
StatisticsSnapshot AgentStateModel::BuildStatisticsSnapshot(const AgentServiceSnapshot& snapshot) const {
    if (!callbacks_.statisticsProjection) return {};
    return callbacks_.statisticsProjection(NormalizeSnapshot(snapshot));
}

// Hands the applied state to the listener and reports whether the pause deadline moved, which is
// what decides whether callers wake the runtime.
bool AgentStateModel::ForwardUpdate(const RuntimeConfigUpdate& update) const {
    if (callbacks_.configStateListener) callbacks_.configStateListener(update.state);
    return update.pauseDeadlineChanged;
}

void AgentStateModel::PublishSettingsUpdated(bool withStatistics) const {
    if (!callbacks_.eventSink) return;
    // One snapshot feeds the configuration, the status and the statistics, so the three parts of
    // the event describe the same moment.
    const AgentServiceSnapshot snapshot = GetSnapshot();
    std::optional<StatisticsSnapshot> statistics;
    if (withStatistics) statistics = IfFetched(BuildStatisticsSnapshot(snapshot));
    callbacks_.eventSink(agent_contract::MakeSettingsUpdatedEvent(BuildAgentConfiguration(snapshot),
                                                                  BuildAgentStatus(snapshot), statistics));
}

void AgentStateModel::PublishStatus(AgentEventKind kind) const {
    if (!callbacks_.eventSink) return;
    callbacks_.eventSink(agent_contract::MakeStatusEvent(kind, GetStatus()));
}

bool AgentStateModel::SetConfiguration(const AgentConfiguration& requested) {
    AgentConfiguration configuration = requested;
    // The desktop cannot change the credential: the store keeps the one it holds.
    configuration.clientCredential.clear();
    configuration = agent_contract::NormalizeAgentConfiguration(std::move(configuration));
    RuntimeConfigUpdate update;
    // A missing or refusing applier returns false before any listener, wake or event, so a
    // rejected change is never announced.
    if (!callbacks_.configurationApplier || !callbacks_.configurationApplier(configuration, update)) return false;
    if (ForwardUpdate(update) && callbacks_.wakeRequest) callbacks_.wakeRequest();
    PublishSettingsUpdated(false);
    return true;
}

bool AgentStateModel::SetDisplayPreferences(const agent_contract::DesktopDisplayPreferences& requested) {
    agent_contract::DesktopDisplayPreferences preferences = requested;
    preferences.languageCode = agent_contract::NormalizeLanguageTag(preferences.languageCode);
    RuntimeConfigUpdate update;
    if (!callbacks_.displayPreferencesApplier || !callbacks_.displayPreferencesApplier(preferences, update)) {
        return false;
    }
    // The result is ignored: display preferences never wake the runtime even if the deadline is
    // reported as changed.
    ForwardUpdate(update);
    PublishSettingsUpdated(false);
    return true;
}

bool AgentStateModel::SetProtectionPause(int64_t deadline) {
    // The remaining time: -1 until resumed, 0 for a resume, else whole seconds from now.
    int64_t remaining = 0;
    // Worked cases: deadline -7 becomes -1 with remaining -1; deadline 0 keeps remaining 0; with
    // now at 1000, deadline 1600 gives remaining 600, while deadline 1000 or earlier is refused
    // outright.
    if (deadline < 0) {
        deadline = -1;
        remaining = -1;
    } else if (deadline > 0) {
        const int64_t now = clock_.UnixSeconds();
        if (deadline <= now) return false;
        remaining = deadline - now;
    }

    const AgentServiceSnapshot snapshot = NormalizeSnapshot(GetSnapshot());
    const ProtectionPausePolicy& policy = snapshot.protectionPausePolicy;
    // A resume is always allowed whatever the policy; a timed pause needs user pauses allowed, a
    // nonzero maximum and remaining within it (600 passes with a maximum of 600, fails with 599);
    // an indefinite pause needs indefinite pauses allowed.
    bool allowed = remaining == 0;
    if (!allowed && policy.userPauseAllowed) {
        allowed = remaining < 0 ? policy.indefinitePauseAllowed
                                : policy.maxPauseSeconds != 0 && remaining <= int64_t{policy.maxPauseSeconds};
    }
    if (!allowed) return false;

    // Starting from the current configuration keeps every other setting as it is; only the local
    // pause deadline is replaced.
    AgentConfiguration configuration = BuildAgentConfiguration(snapshot);
    configuration.localProtectionPausedUntilUnixSeconds = deadline;
    RuntimeConfigUpdate update;
    if (!callbacks_.configurationApplier || !callbacks_.configurationApplier(configuration, update)) return false;

    // The switch and the wake only happen when the applier reports the deadline actually changed;
    // a repeated resume publishes settings but does neither.
    if (ForwardUpdate(update)) {
        // Resuming also switches protection back on.
        if (deadline == 0 && callbacks_.protectionSwitch) callbacks_.protectionSwitch(true);
        if (callbacks_.wakeRequest) callbacks_.wakeRequest();
    }
    PublishSettingsUpdated(false);
    return true;
}

bool AgentStateModel::SetProtectionEnabled(bool on) {
    if (!callbacks_.protectionSwitch || !callbacks_.protectionSwitch(on)) return false;
    PublishStatus(AgentEventKind::ProtectionStateChanged);
    return true;
}

bool AgentStateModel::SetServiceAutostart(bool automatic) {
    if (!callbacks_.autostartSetter || !callbacks_.autostartSetter(automatic)) return false;
    PublishStatus(AgentEventKind::StatusUpdated);
    return true;
}

bool AgentStateModel::RequestSync() {
    // The next pass asks the cloud again instead of serving cached answers.
    if (callbacks_.statisticsCacheReset) callbacks_.statisticsCacheReset();
    if (callbacks_.statusCacheReset) callbacks_.statusCacheReset();
    if (!callbacks_.syncRequest || !callbacks_.syncRequest()) return false;

    // Marks a request pending and running in one step; the started event goes out only when no
    // request was already pending, so repeated requests before a report yield one event.
    const uint32_t previous = syncProgress_.exchange(SyncProgress(true, SyncState::Running));
    if ((previous & kSyncPending) == 0 && callbacks_.eventSink) {
        callbacks_.eventSink(agent_contract::MakeStatusMessageEvent(AgentEventKind::ProtectionUpdateStarted,
                                                                    "Sync requested", GetStatus(), std::nullopt));
    }
    return true;
}

void AgentStateModel::OnSyncState(SyncState state, const std::string& message) {
    const bool succeeded = state == SyncState::Succeeded;
    // Consume the pending request, showing the report's state while its events go out.
    uint32_t previous = syncProgress_.load();
    const uint32_t reported = SyncProgress(false, state);
    while ((previous & kSyncPending) != 0 && !syncProgress_.compare_exchange_weak(previous, reported)) {
    }
    // A report with no pending request leaves the stored sync state alone and, on success, only
    // publishes settings with statistics.
    if ((previous & kSyncPending) == 0) {
        if (succeeded) PublishSettingsUpdated(true);
        return;
    }

    if (callbacks_.eventSink) {
        const AgentServiceSnapshot snapshot = GetSnapshot();
        std::optional<StatisticsSnapshot> statistics;
        // Statistics go out only with a successful report, and only if something was fetched.
        if (succeeded) statistics = IfFetched(BuildStatisticsSnapshot(snapshot));
        callbacks_.eventSink(agent_contract::MakeStatusMessageEvent(
            succeeded ? AgentEventKind::ProtectionUpdateCompleted : AgentEventKind::ProtectionUpdateFailed,
            TrimAsciiWhitespace(message), BuildAgentStatus(snapshot), statistics));
    }
    // Back to idle unless a new request came in meanwhile: that one stays running.
    uint32_t expected = reported;
    // Fails and leaves the word untouched if RequestSync stored pending and running while the
    // events went out, so that newer request stays visible as running.
    syncProgress_.compare_exchange_strong(expected, SyncProgress(false, SyncState::Idle));
    PublishStatus(AgentEventKind::StatusUpdated);
}

}  // namespace qvsky::service
