/*
 * Builds every component of the service and ties them together through callbacks on this object,
 * so that a component made early can reach one made later once it exists. The service manager's
 * lifecycle runs through RunService: OnStart hardens the configuration file, registers the desktop
 * program for logon and runs three start steps (runtime, control pipe, event pipe) with clean-ups
 * for each. RunWorkLoop then hands the calling thread to the runtime until a stop.
 * HandleServiceControl latches a stop under the wake mutex. Shutdown stops the pipes, then the
 * runtime, then flushes the block history, and the destructor empties the members in reverse order
 * of construction.
 */
#include "service/core/agent_service.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "contract/event_builders.h"
#include "platform/program_names/program_names.h"
#include "platform/text/text.h"
#include "platform/win_error.h"
#include "service/cloud/cloud_host.h"
#include "service/cloud/https_request_registry.h"
#include "service/common/exception_text.h"
#include "service/common/log_file.h"
#include "service/common/log_reader.h"
#include "service/common/module_paths.h"
#include "service/common/program_version.h"
#include "service/common/settings/client_description.h"
#include "service/common/settings/config_document.h"
#include "service/common/settings/config_file_protection.h"
#include "service/common/settings/pause_policy.h"
#include "service/core/desktop_autostart.h"
#include "service/core/pipes/support_diagnostics.h"
#include "service/core/update_environment.h"

namespace qvsky::service {
namespace {

namespace ac = agent_contract;

// An injected module directory wins over the program's own folder; the state's configuration path
// and directory_ both come from this, so they always name the same folder.
std::string DirectoryOf(const AgentServiceEnvironment& environment) {
    return environment.moduleDirectory.empty() ? ModuleDirectory() : environment.moduleDirectory;
}

}  // namespace

// Runs the start steps in order, skipping empty ones; on any exception it logs, runs the clean-up
// steps in their own order, logs a clean-up exception without letting it replace the first one,
// and rethrows.
void RunStartSteps(const StartSteps& steps) {
    // Whatever is thrown, what was started is stopped again: a thread left running would end the
    // process when the service run is torn down.
    try {
        for (const auto& start : steps.start) {
            if (start) start();
        }
    } catch (...) {
        if (steps.log) steps.log("Exception in OnStart: " + CurrentExceptionText());
        try {
            for (const auto& cleanUp : steps.cleanUp) {
                if (cleanUp) cleanUp();
            }
        } catch (...) {
            if (steps.log) steps.log("Exception during OnStart cleanup: " + CurrentExceptionText());
        }
        // A bare rethrow inside the outer handler passes on the start step's exception, not
        // anything the clean-ups threw, so the caller sees why the start failed.
        throw;
    }
}

// The configuration path is taken from the parameter before it is moved into environment_; every
// other member reads the moved copy.
AgentService::AgentService(std::u16string serviceName, AgentServiceEnvironment environment)
    : state_(std::move(serviceName), JoinPath(DirectoryOf(environment), kConfigFileName)),
      environment_(std::move(environment)),
      directory_(DirectoryOf(environment_)),
      clock_(environment_.clock ? *environment_.clock : platform::SystemClock()),
      alwaysLog_(environment_.alwaysLog ? environment_.alwaysLog
                                        : [](const std::string& line) { AppendLogLine(line); }) {
    const std::string& directory = directory_;
    const std::u16string host = environment_.cloudHost.empty() ? CloudApiHost() : environment_.cloudHost;
    // Both callbacks go through serviceLog_, which Log and Verbose check for null, so a component
    // may log before the service log exists or after it is gone.
    const LogCallback log = [this](const std::string& line) { Log(line); };
    const VerboseLogCallback verbose = [this](const std::string& line) { Verbose(line); };
    platform::IServiceHost& serviceHost =
        environment_.serviceHost ? *environment_.serviceHost : platform::SystemServiceHost();
    platform::IPipePeerIdentity& peers =
        environment_.pipePeerIdentity ? *environment_.pipePeerIdentity : platform::SystemPipePeerIdentity();

    // The log reads the debug and verbose flags live from the run state and hands each entry to
    // PublishLogEntry; the event pipe it publishes to is only built later, and that method checks
    // for it.
    serviceLog_ = std::make_unique<ServiceLog>(
        &state_.debugMode, &state_.verboseMode, [this](const ac::LogEntry& entry) { PublishLogEntry(entry); }, clock_);
    statusReporter_ = std::make_unique<ServiceStatusReporter>(serviceHost);
    // The update environment falls back to the cloud one; its clock defaults to the service clock
    // so that virtual time in tests reaches the update checks too.
    UpdateManagerEnvironment update = environment_.update ? *environment_.update : CloudUpdateEnvironment();
    if (update.clock == nullptr) update.clock = &clock_;
    updateManager_ = std::make_unique<UpdateManager>(log, std::move(update));
    // The configuration manager gets a protector for files it creates and the always-on log, so a
    // failure to protect a new file is logged even outside debug mode.
    configManager_ = std::make_unique<ConfigManager>(
        log, [this, log](const std::string& path) { return ProtectNewConfigFile(path, log); }, alwaysLog_);
    // A cache that cannot be opened leaves the service degraded: the log says why whatever the debug
    // mode, as it does for the driver manager's connection.
    persistentPolicyCache_ = std::make_unique<WindowsPersistentPolicyCache>(directory, log, alwaysLog_);
    statusClient_ = std::make_unique<StatusClient>(
        log, verbose, [this] { return BuildClientHealthReport(); }, host, ProgramVersion(), clock_);
    notificationApiClient_ = std::make_unique<NotificationApiClient>(log, verbose, host, clock_);
    // The credential is read from the configuration manager on each policy request, not captured
    // now, so a credential changed later is used by the next sync.
    PolicyDataEndpoint endpoint{host,
                                [this] { return configManager_ ? configManager_->GetConfiguredText() : std::string(); },
                                [](const std::string& version) { return BuildClientQueryString(version); }};
    syncCycle_ = std::make_unique<SyncCycle>(*persistentPolicyCache_, std::move(endpoint), log, verbose, clock_);
    DriverManagerEnvironment driverEnvironment = environment_.driverManager;
    // Only an injected clock is passed on; when none is injected the driver manager's clock stays
    // null here, not the service clock.
    if (driverEnvironment.clock == nullptr) driverEnvironment.clock = environment_.clock;
    driverManager_ = std::make_unique<DriverManager>(log, std::move(driverEnvironment));
    runtimeConfigCoordinator_ =
        std::make_unique<RuntimeConfigCoordinator>(configManager_.get(), state_.configFilePath, log, clock_);
    runtimeLifecycle_ = std::make_unique<RuntimeLifecycle>(runtimeConfigCoordinator_.get(), log);
    statusBridge_ = std::make_unique<ServiceStatusBridge>(*statusReporter_);
    statisticsClient_ = std::make_unique<StatisticsClient>(log, verbose, host, ProgramVersion(), clock_);
    statusResultApplier_ = std::make_unique<StatusResultApplier>(log);
    UpdateCallbacks updateCallbacks;
    updateCallbacks.check = [this](const std::string& version) -> std::optional<std::string> {
        if (!updateManager_) return std::nullopt;
        return updateManager_->CheckForUpdate(version);
    };
    // The target path is turned into its UTF-8 bytes because the update manager takes a narrow
    // string.
    updateCallbacks.download = [this](const std::string& offered, const std::filesystem::path& target) {
        if (!updateManager_) return false;
        const std::u8string utf8 = target.u8string();
        return updateManager_->DownloadUpdate(offered, std::string(utf8.begin(), utf8.end()));
    };
    statusSync_ = std::make_unique<StatusSync>(StatusSyncParts{.config = configManager_.get(),
                                                               .configCoordinator = runtimeConfigCoordinator_.get(),
                                                               .statusClient = statusClient_.get(),
                                                               .update = std::move(updateCallbacks),
                                                               .loader = &syncCycle_->Loader(),
                                                               .ensureCoordinator = &syncCycle_->EnsureCoordinator(),
                                                               .applier = statusResultApplier_.get(),
                                                               .synchronizer = &syncCycle_->Synchronizer(),
                                                               .syncRequest = [this] { return SyncRequestTaker(); },
                                                               .log = log});
    // The generation getter reports 0 without a driver manager; BuildSnapshot compares it with the
    // generation the last pass put the cache into.
    passServices_ = {
        &state_.policySync, statusSync_.get(), statisticsClient_.get(), persistentPolicyCache_.get(), &clock_, [this] {
            return driverManager_ ? driverManager_->GetStatus().generation : 0;
        }};
    // The runtime's work loop asks this factory for the iteration, passing the identity, program
    // version, staged installer path, run mutex and the two driver callbacks; each iteration
    // shares passServices_.
    workLoopRunner_ = std::make_unique<WorkLoopRunner>(
        [this](const std::string& identity, const std::string& version, const std::filesystem::path& installer,
               std::mutex& runMutex, const EnforcementConnector& connector,
               const EnforcementClientProvider& clientProvider) {
            return CreateWorkLoopIteration(passServices_, identity, version, installer, runMutex, connector,
                                           clientProvider);
        },
        log);
    blockHistory_ = std::make_unique<BlockHistory>(directory, log, clock_);
    // The handlers are built now and moved into the dispatcher; they capture only this object, so
    // a request reaches whatever components exist at that moment.
    controlPipeServer_ = std::make_unique<AgentControlPipeServer>(
        [handlers = BuildControlRequestHandlers()](const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
            return DispatchControlRequest(handlers, header, payload);
        },
        log, environment_.controlPipe, peers);
    eventPipeServer_ = std::make_unique<AgentEventPipeServer>(log, environment_.eventPipe, peers);
    blockNotificationProcessor_ = std::make_unique<BlockNotificationProcessor>(
        notificationApiClient_.get(), blockHistory_.get(), log, verbose, clock_);
    blockNotificationPoller_ = std::make_unique<BlockNotificationPoller>(blockNotificationProcessor_.get(), log);
    rdpLogonMonitor_ = std::make_unique<RdpLogonMonitor>(driverManager_.get(), log, environment_.rdpMonitor);
    // The publisher is left empty, so per the runtime's own rule it is bound to the event pipe
    // server handed over next.
    AgentRuntimeEnvironment runtimeEnvironment;
    runtimeEnvironment.clock = &clock_;
    runtimeEnvironment.identity = environment_.identity;
    runtimeEnvironment.moduleDirectory = directory;
    agentRuntime_ = std::make_unique<AgentRuntime>(driverManager_.get(), configManager_.get(), rdpLogonMonitor_.get(),
                                                   eventPipeServer_.get(), state_, std::move(runtimeEnvironment));
    // When the switch changes protection it wakes the runtime, so the work loop acts on it without
    // waiting out its idle minute.
    protectionSwitch_ = std::make_unique<ProtectionSwitch>(
        state_, rdpLogonMonitor_.get(), configManager_.get(), driverManager_.get(),
        [this] {
            if (agentRuntime_) agentRuntime_->Wake();
        },
        clock_);
    desktopSessionLauncher_ = std::make_unique<DesktopSessionLauncher>(
        environment_.userSessions ? *environment_.userSessions : platform::SystemUserSessions(),
        environment_.codeSignatureTrust ? *environment_.codeSignatureTrust : platform::SystemCodeSignatureTrust(),
        clock_, [this](std::string_view line) { Log(std::string(line)); }, environment_.desktopLauncher);

    // Every model callback goes through this object and checks its component, so the model keeps
    // working, with defaults, while parts are missing or being torn down.
    AgentStateModel::Callbacks model;
    model.snapshotProvider = [this] { return BuildSnapshot(); };
    model.statisticsProjection = [this](const AgentServiceSnapshot&) {
        return statisticsClient_ ? statisticsClient_->GetCachedStatistics() : ac::StatisticsSnapshot{};
    };
    model.configurationApplier = [this](const ac::AgentConfiguration& configuration, RuntimeConfigUpdate& out) {
        return runtimeConfigCoordinator_ && runtimeConfigCoordinator_->ApplyAgentConfiguration(configuration, out);
    };
    model.configStateListener = [this](const RuntimeConfigState& config) { ApplyRuntimeConfigState(config); };
    model.wakeRequest = [this] {
        if (agentRuntime_) agentRuntime_->Wake();
    };
    model.statusCacheReset = [this] { ResetStatusCache(); };
    model.statisticsCacheReset = [this] { ResetStatisticsCache(); };
    model.autostartSetter = [this](bool automatic) { return SetServiceAutostart(automatic); };
    model.protectionSwitch = [this](bool on) { return SetProtectionEnabled(on); };
    model.syncRequest = [this] { return SyncRequest(); };
    model.eventSink = [this](const ac::AgentEvent& event) {
        if (eventPipeServer_) eventPipeServer_->Publish(event, true);
    };
    model.displayPreferencesApplier = [this](const ac::DesktopDisplayPreferences& preferences,
                                             RuntimeConfigUpdate& out) {
        return runtimeConfigCoordinator_ && runtimeConfigCoordinator_->ApplyDisplayPreferences(preferences, out);
    };
    agentStateModel_ = std::make_unique<AgentStateModel>(std::move(model), clock_);
}

AgentService::~AgentService() {
    // Last member first, each emptied before it is destroyed: a component that logs while it goes
    // finds the ones after it gone, never half destroyed.
    agentStateModel_.reset();
    desktopSessionLauncher_.reset();
    protectionSwitch_.reset();
    rdpLogonMonitor_.reset();
    eventPipeServer_.reset();
    controlPipeServer_.reset();
    blockHistory_.reset();
    workLoopRunner_.reset();
    statusSync_.reset();
    statisticsClient_.reset();
    agentRuntime_.reset();
    statusBridge_.reset();
    runtimeLifecycle_.reset();
    runtimeConfigCoordinator_.reset();
    syncCycle_.reset();
    blockNotificationPoller_.reset();
    blockNotificationProcessor_.reset();
    notificationApiClient_.reset();
    statusResultApplier_.reset();
    statusClient_.reset();
    persistentPolicyCache_.reset();
    driverManager_.reset();
    configManager_.reset();
    updateManager_.reset();
    statusReporter_.reset();
    serviceLog_.reset();
}

// Drops the line when the service log is gone, as during the destructor's last step.
void AgentService::Log(const std::string& line) const {
    if (serviceLog_) serviceLog_->Debug(line);
}

void AgentService::Verbose(const std::string& line) const {
    if (serviceLog_) serviceLog_->Verbose(line);
}

void AgentService::PublishLogEntry(const ac::LogEntry& entry) {
    if (eventPipeServer_) eventPipeServer_->Publish(ac::MakeLogEntryAddedEvent(entry), false);
}

void AgentService::ResetStatusCache() {
    if (statusClient_) statusClient_->ResetCache();
}

void AgentService::ResetStatisticsCache() {
    if (statisticsClient_) statisticsClient_->ResetCache();
}

std::string AgentService::DesktopProgramPath() const { return JoinPath(directory_, platform::kDesktopProgramFileName); }

// Builds the snapshot from the configuration, the run-state atomics, the update status, the
// quarantine counts and the driver status; each missing component leaves its fields at their
// defaults.
AgentServiceSnapshot AgentService::BuildSnapshot() {
    AgentServiceSnapshot snapshot;
    const int64_t now = Now();
    if (configManager_) {
        snapshot.clientCredential = configManager_->GetConfiguredText();
        snapshot.languageCode = configManager_->GetLanguageCode();
        snapshot.localProtectionPausedUntilUnixSeconds = configManager_->localProtectionPausedUntilUnixSeconds.load();
        snapshot.protectionPausePolicy = configManager_->GetProtectionPausePolicy();
    }
    snapshot.debugMode = state_.debugMode.load();
    snapshot.verboseMode = state_.verboseMode.load();
    snapshot.showBlockNotifications = state_.showBlockNotifications.load();
    snapshot.agentRunning = state_.serviceRunning.load();
    snapshot.protectionEnabled = state_.protectionEnabled.load();
    // The raw pause deadline is normalized against the current time before it is reported; only a
    // normalized 0 counts as not paused below.
    snapshot.protectionPausedUntilUnixSeconds = NormalizePauseDeadline(state_.protectionPausedUntil.load(), now);
    snapshot.launchAtStartupSupported = true;
    // The result is ignored: the call sets the flag to false before anything can fail, so a failed
    // query reports autostart as off.
    IsServiceAutostartEnabled(state_.serviceName, snapshot.launchAtStartupEnabled);
    if (updateManager_) {
        const UpdateStatus update = updateManager_->GetStatus();
        snapshot.updateState = update.state;
        snapshot.lastUpdateCheckAtUnixSeconds = update.lastUpdateCheckAtUnixSeconds;
        snapshot.lastSuccessfulUpdateCheckAtUnixSeconds = update.lastSuccessfulUpdateCheckAtUnixSeconds;
        snapshot.availableUpdateVersion = update.availableUpdateVersion;
    }
    snapshot.platformAgentName = platform::Utf16ToUtf8(state_.serviceName);
    snapshot.agentVersion = ProgramVersion();
    snapshot.deviceIdentity = state_.DeviceIdentity();
    if (rdpLogonMonitor_) {
        const QuarantineCounts counts = rdpLogonMonitor_->GetQuarantineCounts();
        snapshot.activeQuarantineCount = counts.activeBans;
        snapshot.pendingQuarantineCount = counts.pendingBans;
        // The brute-force count is the same number as the active quarantines.
        snapshot.rdpBruteForceQuarantineCount = counts.activeBans;
    }
    // A connected driver without the policy cache in it blocks nothing of the list: not protected.
    // Emptied or opened anew since the last pass, it holds the cache again only after the next one.
    const DriverConnectionStatus driver = driverManager_ ? driverManager_->GetStatus() : DriverConnectionStatus{};
    // All five must hold: for example, with the driver connected at generation 5 but the last pass
    // having put the cache into generation 4, enforcement is reported unavailable until the next
    // pass loads generation 5.
    snapshot.enforcementAvailable = snapshot.protectionEnabled && snapshot.protectionPausedUntilUnixSeconds == 0 &&
                                    driver.connected && state_.policySync.driverHoldsCache.load() &&
                                    state_.policySync.driverCacheGeneration.load() == driver.generation;
    return snapshot;
}

// The report is built from the model's status plus the sync and session counters in the run state.
ClientHealthReport AgentService::BuildClientHealthReport() {
    const ac::AgentStatus status = GetAgentStatus();
    ClientHealthReport report;
    report.capturedAt = Now();
    report.protectionState = status.protectionState;
    report.enforcementAvailable = status.enforcementAvailable;
    report.policySyncState = static_cast<ac::SyncState>(state_.policySync.state.load());
    report.lastPolicySyncAt = state_.policySync.lastSyncAt.load();
    report.lastSuccessfulPolicySyncAt = state_.policySync.lastSuccessfulSyncAt.load();
    report.updateState = status.updateState;
    report.lastUpdateCheckAt = status.lastUpdateCheckAtUnixSeconds;
    report.lastSuccessfulUpdateCheckAt = status.lastSuccessfulUpdateCheckAtUnixSeconds;
    report.availableUpdateVersion = status.availableUpdateVersion;
    const uint32_t loggedOn = state_.loggedOnSessionCount.load();
    report.loggedOnSessions = loggedOn;
    // Running sessions never exceed logged-on ones: with 2 logged on and a desktop count of 3, the
    // report says 2.
    report.runningSessions = std::min(loggedOn, state_.desktopSessionCount.load());
    // The unsigned launch error is carried over bit for bit into a signed field.
    report.lastError = static_cast<int32_t>(state_.desktopLaunchError.load());
    return report;
}

// Without the model, the defaults that fill missing control handlers answer instead, so callers
// always get a status.
ac::AgentStatus AgentService::GetAgentStatus() {
    if (agentStateModel_) return agentStateModel_->GetStatus();
    return WithMissingComponentDefaults({}).getAgentStatus();
}

ac::AgentConfiguration AgentService::GetAgentConfiguration() {
    if (agentStateModel_) return agentStateModel_->GetConfiguration();
    return WithMissingComponentDefaults({}).getAgentConfiguration();
}

// Gathers status, configuration, statistics, recent log lines, blocks and quarantines, each capped
// at kDiagnosticsListLimit, plus fixed metadata, into one report text.
std::string AgentService::BuildDiagnosticsText() {
    SupportDiagnosticsInput input;
    input.generatedAtUnixSeconds = Now();
    input.status = GetAgentStatus();
    input.configuration = GetAgentConfiguration();
    // The credential itself never leaves the service: only whether one is configured.
    input.configuration.clientCredential = input.status.reservedFlag ? kConfiguredCredential : "";
    if (agentStateModel_) input.statistics = agentStateModel_->GetStatistics();
    if (serviceLog_) input.logEntries = ReadLogEntries(kDiagnosticsListLimit);
    if (blockHistory_) input.recentBlocks = blockHistory_->GetRecentRecords(kDiagnosticsListLimit);
    // Both block lists in the report carry the same records.
    input.blockedConnectionLog = input.recentBlocks;
    if (rdpLogonMonitor_) input.activeQuarantines = rdpLogonMonitor_->GetActiveQuarantines(kDiagnosticsListLimit);
    const std::u16string host = environment_.cloudHost.empty() ? CloudApiHost() : environment_.cloudHost;
    const ExpectedSignerSettings& signer = environment_.desktopLauncher.signer;
    input.metadata = {
        {"cloud.endpoint", platform::Utf16ToUtf8(host)},
        {"update.target", platform::kSetupProgramFileName},
        {"update.signatureRequired", "true"},
        {"update.signerJurisdictionCountry", std::string(signer.jurisdictionCountry)},
        {"update.signerOrganizationNumber", std::string(signer.organizationNumber)},
        {"config.path", state_.configFilePath},
    };
    return BuildSupportDiagnosticsReport(input);
}

// Reports false when the manager, the service or its configuration cannot be opened or read; in
// every such case enabled stays false. The scoped handles close what was opened on each return
// path.
bool AgentService::IsServiceAutostartEnabled(const std::u16string& serviceName, bool& enabled) {
    enabled = false;
    platform::IServiceControl& control =
        environment_.serviceControl ? *environment_.serviceControl : platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager(control);
    if (control.OpenManager(platform::kScManagerConnect, manager.Out()) != 0) return false;
    platform::ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), platform::Utf16ToUtf8(serviceName), platform::kServiceQueryConfig, service.Out()) !=
        0) {
        return false;
    }
    platform::ServiceConfig config;
    if (control.QueryConfig(service.Get(), config) != 0) return false;
    enabled = config.startType == platform::kServiceAutoStart;
    return true;
}

// On turns the service to automatic start and off to demand start; any failure to open the manager
// or the service, or to change the start type, returns false.
bool AgentService::SetServiceAutostart(bool enabled) {
    platform::IServiceControl& control =
        environment_.serviceControl ? *environment_.serviceControl : platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager(control);
    if (control.OpenManager(platform::kScManagerConnect, manager.Out()) != 0) return false;
    platform::ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), platform::Utf16ToUtf8(state_.serviceName), platform::kServiceChangeConfig,
                     service.Out()) != 0) {
        return false;
    }
    const uint32_t startType = enabled ? platform::kServiceAutoStart : platform::kServiceDemandStart;
    return control.ChangeStartType(service.Get(), startType) == 0;
}

// Both file protections use the injected file-protection seam, falling back to the system one.
bool AgentService::HardenConfigFileAcl(const std::string& path, const LogCallback& log) {
    return ::qvsky::service::HardenConfigFileAcl(
        path, log, environment_.fileProtection ? *environment_.fileProtection : platform::SystemFileProtection());
}

bool AgentService::ProtectNewConfigFile(const std::string& path, const LogCallback& log) {
    return ::qvsky::service::ProtectNewConfigFile(
        path, log, environment_.fileProtection ? *environment_.fileProtection : platform::SystemFileProtection());
}

bool AgentService::EnsureDesktopAutostart(const std::string& desktopPath) {
    return ::qvsky::service::EnsureDesktopAutostart(
        environment_.registry ? *environment_.registry : platform::SystemRegistry(), desktopPath);
}

// Tries to start the desktop program in each user session and stores the counts and the error for
// the health report.
void AgentService::EnsureDesktopSessions() {
    if (!desktopSessionLauncher_) return;
    const DesktopLaunchResult result =
        desktopSessionLauncher_->LaunchDesktopInUserSessions(platform::Utf8ToUtf16(DesktopProgramPath()));
    state_.loggedOnSessionCount.store(result.loggedOnSessions);
    state_.desktopSessionCount.store(result.runningSessions);
    // Logs only on a change: an error repeated on every pass is logged once, and a return to 0
    // after an error logs the recovery once.
    const uint32_t previous = state_.desktopLaunchError.exchange(result.error);
    if (result.error == 0 && previous != 0) {
        Log("The desktop program starts in the user sessions again");
    } else if (result.error != 0 && result.error != previous) {
        Log("The desktop program could not be started in a user session: error " + std::to_string(result.error));
    }
}

bool AgentService::SetProtectionEnabled(bool on) {
    return protectionSwitch_ && protectionSwitch_->SetProtectionEnabled(on);
}

void AgentService::ApplyRuntimeConfigState(const RuntimeConfigState& config) {
    if (protectionSwitch_) protectionSwitch_->ApplyRuntimeConfigState(config);
}

void AgentService::SuspendEnforcement() {
    if (protectionSwitch_) protectionSwitch_->SuspendEnforcement();
}

// The flag is set before the wake, so the pass that the wake releases already sees the request.
bool AgentService::SyncRequest() {
    if (!agentRuntime_) return false;
    state_.syncRequested.store(true);
    agentRuntime_->Wake();
    return true;
}

// Exchanging to false consumes the request: several requests made before one pass lead to a single
// sync.
bool AgentService::SyncRequestTaker() { return state_.syncRequested.exchange(false); }

ControlRequestHandlers AgentService::BuildControlRequestHandlers() {
    ControlRequestHandlers handlers;
    handlers.getAgentStatus = [this] { return GetAgentStatus(); };
    handlers.getAgentConfiguration = [this] { return GetAgentConfiguration(); };
    handlers.getServiceAutostart = [this](bool& automatic) {
        return IsServiceAutostartEnabled(state_.serviceName, automatic);
    };
    handlers.getSupportDiagnostics = [this] { return BuildDiagnosticsText(); };
    // The model and the monitor are built after the control pipe: every component is reached
    // through this object when a request comes, never captured while the pipe is built.
    handlers.setAgentConfiguration = [this](const ac::AgentConfiguration& configuration) {
        return agentStateModel_ && agentStateModel_->SetConfiguration(configuration);
    };
    handlers.setProtectionEnabled = [this](bool on) {
        return agentStateModel_ && agentStateModel_->SetProtectionEnabled(on);
    };
    handlers.setServiceAutostart = [this](bool automatic) {
        return agentStateModel_ && agentStateModel_->SetServiceAutostart(automatic);
    };
    handlers.requestSync = [this] { return agentStateModel_ && agentStateModel_->RequestSync(); };
    handlers.getStatistics = [this] {
        return agentStateModel_ ? agentStateModel_->GetStatistics() : ac::StatisticsSnapshot{};
    };
    handlers.setDisplayPreferences = [this](const ac::DesktopDisplayPreferences& preferences) {
        return agentStateModel_ && agentStateModel_->SetDisplayPreferences(preferences);
    };
    handlers.setProtectionPause = [this](int64_t deadline) {
        return agentStateModel_ && agentStateModel_->SetProtectionPause(deadline);
    };
    handlers.getRecentBlockedConnections = [this](uint32_t maximum) {
        return blockHistory_ ? blockHistory_->GetRecentRecords(maximum) : std::vector<ac::BlockedConnectionRecord>{};
    };
    // Both block queries share the same handler and so the same history.
    handlers.getBlockHistory = handlers.getRecentBlockedConnections;
    handlers.getLogEntries = [this](uint32_t maximum) {
        return serviceLog_ ? ReadLogEntries(maximum) : std::vector<ac::LogEntry>{};
    };
    handlers.getActiveQuarantines = [this](uint32_t maximum) {
        return rdpLogonMonitor_ ? rdpLogonMonitor_->GetActiveQuarantines(maximum)
                                : std::vector<ac::ActiveQuarantineRecord>{};
    };
    // Any handler not set here is filled with a default before the pipe gets them.
    return WithMissingComponentDefaults(std::move(handlers));
}

// Without the lifecycle or the runtime nothing starts and nothing is thrown; the start check then
// fails on its own because the running flag stays false.
void AgentService::OnStart() {
    if (!runtimeLifecycle_ || !agentRuntime_) return;
    const LogCallback log = [this](const std::string& line) { Log(line); };
    // A configuration file that cannot be hardened refuses the start before any thread runs.
    if (!HardenConfigFileAcl(state_.configFilePath, alwaysLog_)) {
        throw std::runtime_error("failed to harden service configuration file ACL");
    }
    // A failed logon registration is only logged; the service still starts.
    if (!EnsureDesktopAutostart(DesktopProgramPath())) {
        Log("The desktop program could not be registered to start at logon");
    }

    const RuntimeConfigStateListener listener = [this](const RuntimeConfigState& config) {
        ApplyRuntimeConfigState(config);
    };
    // Without a poller the worker body only wakes the driver manager and ends.
    NotificationWorkerBody workerBody;
    if (blockNotificationPoller_) {
        workerBody = [this] { agentRuntime_->RunNotificationLoop(*blockNotificationPoller_); };
    } else {
        workerBody = [this] {
            if (driverManager_) driverManager_->Wake();
        };
    }
    StartSteps steps;
    // The steps capture the local listener and worker body by reference; they all run inside
    // RunStartSteps before OnStart returns.
    steps.start[0] = [&] { agentRuntime_->Start(*runtimeLifecycle_, listener, workerBody); };
    steps.start[1] = [this] {
        if (controlPipeServer_ && !controlPipeServer_->Start()) {
            throw std::runtime_error("the control pipe's name is taken");
        }
    };
    steps.start[2] = [this] {
        if (eventPipeServer_ && !eventPipeServer_->Start()) throw std::runtime_error("the event pipe's name is taken");
    };
    // The clean-ups undo the steps in reverse: pipes first, then the runtime, whose stop ends a
    // pending driver read before it joins the worker.
    steps.cleanUp[0] = [this] {
        if (eventPipeServer_) eventPipeServer_->Stop();
    };
    steps.cleanUp[1] = [this] {
        if (controlPipeServer_) controlPipeServer_->Stop();
    };
    steps.cleanUp[2] = [this] { agentRuntime_->Stop(*runtimeLifecycle_); };
    steps.log = log;
    RunStartSteps(steps);
    // Set only after all three steps succeeded, so a failed start report runs the full shutdown
    // only when everything was started.
    startStepsRan_ = true;
    // The first desktop launch happens at once rather than after the work loop's first wait.
    EnsureDesktopSessions();
}

// The per-pass hook relaunches the desktop program after every wait, and sync states reach the
// model while it exists.
void AgentService::RunWorkLoop() {
    if (!workLoopRunner_ || !agentRuntime_) return;
    agentRuntime_->RunWorkLoop(
        *workLoopRunner_, [this](const RuntimeConfigState& config) { ApplyRuntimeConfigState(config); },
        [this](ac::SyncState state, const std::string& message) {
            if (agentStateModel_) agentStateModel_->OnSyncState(state, message);
        },
        [this] { EnsureDesktopSessions(); });
}

// The stopping event goes out before the event pipe closes so connected clients hear it; both
// pipes stop before the runtime so no request reaches components that are stopping.
void AgentService::Shutdown() {
    if (!runtimeLifecycle_ || !agentRuntime_) return;
    if (eventPipeServer_) {
        eventPipeServer_->Publish(ac::MakeServiceStoppingEvent(), true);
        eventPipeServer_->Stop();
    }
    if (controlPipeServer_) controlPipeServer_->Stop();
    // The runtime's single stop-pending report, sent when its worker overruns the bounded wait,
    // goes to the service manager through the bridge.
    agentRuntime_->Shutdown(*runtimeLifecycle_, [this](uint32_t state, uint32_t exitCode, uint32_t waitHint) {
        if (statusBridge_) statusBridge_->Report(state, exitCode, waitHint);
    });
    // The worker that adds records has ended. STOPPED follows, and the process may end with it,
    // before this object (and the history's own write at its end) is destroyed.
    if (blockHistory_) blockHistory_->FlushPending(true);
}

void AgentService::RunService(platform::ServiceControlHandler handler) {
    if (!statusBridge_) return;
    ServiceLifecycleCallbacks callbacks;
    callbacks.reportStartPending = [this] { statusBridge_->Report(platform::kServiceStartPending, 0, 0); };
    callbacks.start = [this] {
        // The start is announced with a wait hint of 3000 ms before OnStart runs; a refusal is
        // logged even outside debug mode, then rethrown.
        statusBridge_->Report(platform::kServiceStartPending, 0, 3000);
        try {
            OnStart();
        } catch (...) {
            alwaysLog_("AgentService: The start was refused: " + CurrentExceptionText());
            throw;
        }
    };
    // A stop latched during the start leaves the running flag false, so the start counts as failed
    // even when every step succeeded.
    callbacks.started = [this] { return state_.serviceRunning.load(); };
    callbacks.reportRunning = [this] { statusBridge_->Report(platform::kServiceRunning, 0, 0); };
    callbacks.runWorkLoop = [this] { RunWorkLoop(); };
    callbacks.shutdown = [this] { Shutdown(); };
    callbacks.reportStopped = [this] { statusBridge_->Report(platform::kServiceStopped, 0, 0); };
    callbacks.reportStartFailed = [this] {
        // A stop that came during the start leaves the start check false with everything started:
        // it is stopped in order before the failed start is reported.
        if (startStepsRan_) Shutdown();
        statusBridge_->Report(platform::kServiceStopped, platform::kErrorServiceSpecificError, 0);
    };
    statusBridge_->Run(state_.serviceName, std::move(handler), callbacks);
}

// Returns 0 for a handled control and the not-implemented error for anything else, and for a stop
// before the status bridge is registered.
uint32_t AgentService::HandleServiceControl(uint32_t control, uint32_t stopWaitHint) {
    switch (control) {
        case platform::kServiceControlSessionChange:
            // Also while the service starts: the next pass then looks at the sessions again.
            if (agentRuntime_) agentRuntime_->Wake();
            return 0;
        case platform::kServiceControlStop:
            if (!statusBridge_ || !statusBridge_->IsRegistered()) return platform::kErrorCallNotImplemented;
            // The caller's wait hint is reported before the flags change, so the service manager
            // sees the stop pending at once.
            statusBridge_->Report(platform::kServiceStopPending, 0, stopWaitHint);
            if (agentRuntime_) {
                {
                    // Under the wake mutex, so that the work loop cannot miss the wake.
                    const std::lock_guard lock(state_.wakeMutex);
                    state_.stopRequested.store(true);
                    state_.serviceRunning.store(false);
                    state_.workerRunning.store(false);
                    // The wake flag lets a work loop that is between passes notice the stop at its
                    // next wait instead of sleeping through it.
                    state_.wakeRequested.store(true);
                    state_.wakeCondition.notify_all();
                }
                if (rdpLogonMonitor_) rdpLogonMonitor_->RequestStop();
                // Cancelling the HTTP requests ends any cloud call the work loop is blocked in;
                // the next run's start lets requests through again.
                CancelAllHttpRequests();
            }
            return 0;
        case platform::kServiceControlInterrogate:
            return 0;
        default:
            return platform::kErrorCallNotImplemented;
    }
}

}  // namespace qvsky::service
