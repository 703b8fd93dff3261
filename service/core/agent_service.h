// The service's composition root: builds every component of one service run in a fixed order,
// wires them with pointers and callbacks, owns them, and tears them down in the reverse of their
// member order. It holds the run state the components share, turns that state into the records the
// desktop and the cloud read, and runs the service's lifecycle: start, work loop, orderly stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "contract/records.h"
#include "platform/clock/clock.h"
#include "platform/code_signature/code_signature.h"
#include "platform/file_protection/file_protection.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "platform/service_host/service_host.h"
#include "platform/user_sessions/user_sessions.h"
#include "service/cloud/client_health_report.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/statistics_client.h"
#include "service/cloud/status_client.h"
#include "service/cloud/status_result_applier.h"
#include "service/cloud/status_sync.h"
#include "service/cloud/sync_cycle.h"
#include "service/cloud/notification_api_client.h"
#include "service/cloud/work_loop_pass.h"
#include "service/cloud/work_loop_runner.h"
#include "service/common/service_log.h"
#include "service/common/settings/config_manager.h"
#include "service/common/settings/runtime_config.h"
#include "service/core/agent_run_state.h"
#include "service/core/agent_runtime.h"
#include "service/core/agent_state_model.h"
#include "service/core/desktop_session_launcher.h"
#include "service/core/pipes/control_dispatcher.h"
#include "service/core/pipes/control_pipe_server.h"
#include "service/core/pipes/event_pipe_server.h"
#include "service/core/protection_switch.h"
#include "service/core/runtime_lifecycle.h"
#include "service/core/service_status.h"
#include "service/enforcement/block_history.h"
#include "service/enforcement/block_notification_poller.h"
#include "service/enforcement/block_notification_processor.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/rdp_logon_monitor.h"
#include "service/update/update_manager.h"

namespace qvsky::service {

// The platform services and settings a service run is built on. A null pointer, an empty text or
// an empty callback stands for the system's own; tests give fakes.
struct AgentServiceEnvironment {
    platform::IServiceHost* serviceHost = nullptr;
    platform::IServiceControl* serviceControl = nullptr;  // the service's own start type
    platform::IRegistry* registry = nullptr;              // the desktop's start-up entry
    platform::IFileProtection* fileProtection = nullptr;  // the configuration file's access list
    platform::IUserSessions* userSessions = nullptr;
    platform::ICodeSignatureTrust* codeSignatureTrust = nullptr;
    platform::IClock* clock = nullptr;
    platform::IPipePeerIdentity* pipePeerIdentity = nullptr;
    // The program's folder: the configuration file, the desktop program, the cache and the history.
    std::string moduleDirectory;
    std::u16string cloudHost;
    // The lines written whatever the debug mode (configuration errors, a missing credential, a
    // refused start): the debug mode comes from the configuration, which may be what is broken.
    // Empty: appended to the service log file.
    LogCallback alwaysLog;
    ComputerIdentityProvider identity;
    DriverManagerEnvironment driverManager;
    RdpLogonMonitorEnvironment rdpMonitor;
    std::optional<UpdateManagerEnvironment> update;
    ControlPipeSettings controlPipe;
    EventPipeSettings eventPipe;
    DesktopLauncherSettings desktopLauncher;
};

// On any exception: "Exception in OnStart: " with its text, the clean-ups in order, and the same
// exception on.
struct StartSteps {
    std::function<void()> start[3];
    std::function<void()> cleanUp[3];
    LogCallback log;
};
void RunStartSteps(const StartSteps& steps);

class AgentService {
public:
    static constexpr uint32_t kDiagnosticsListLimit = 50;

    // Builds every component; starts nothing. An empty name stands for the default one.
    AgentService(std::u16string serviceName, AgentServiceEnvironment environment = {});
    ~AgentService();
    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;

    // Builds the lifecycle over this service and runs it with `handler` registered.
    void RunService(platform::ServiceControlHandler handler);
    uint32_t HandleServiceControl(uint32_t control, uint32_t stopWaitHint);
    // Throws when the service cannot start; the components started so far are stopped again.
    void OnStart();

    AgentServiceSnapshot BuildSnapshot();
    ClientHealthReport BuildClientHealthReport();
    agent_contract::AgentStatus GetAgentStatus();
    agent_contract::AgentConfiguration GetAgentConfiguration();
    std::string BuildDiagnosticsText();
    // False when the service manager cannot tell; `enabled` is then false.
    bool IsServiceAutostartEnabled(const std::u16string& serviceName, bool& enabled);
    bool SetServiceAutostart(bool enabled);

    // The configuration file at the start (others may hold it open) and a temporary one this
    // process has just made.
    bool HardenConfigFileAcl(const std::string& path, const LogCallback& log);
    bool ProtectNewConfigFile(const std::string& path, const LogCallback& log);
    bool EnsureDesktopAutostart(const std::string& desktopPath);
    void EnsureDesktopSessions();
    bool SetProtectionEnabled(bool on);
    void ApplyRuntimeConfigState(const RuntimeConfigState& config);
    void SuspendEnforcement();

    // The desktop's sync request: false without a runtime to wake.
    bool SyncRequest();
    bool SyncRequestTaker();
    ControlRequestHandlers BuildControlRequestHandlers();

    // The desktop program beside the configuration file.
    std::string DesktopProgramPath() const;
    AgentRunState& RunState() { return state_; }

private:
    void Log(const std::string& line) const;
    void Verbose(const std::string& line) const;
    void PublishLogEntry(const agent_contract::LogEntry& entry);
    void ResetStatusCache();
    void ResetStatisticsCache();
    void RunWorkLoop();
    void Shutdown();
    int64_t Now() const { return clock_.UnixSeconds(); }

    AgentRunState state_;
    AgentServiceEnvironment environment_;
    // Holds the configuration file and the desktop program.
    const std::string directory_;
    platform::IClock& clock_;
    const LogCallback alwaysLog_;
    // Set once the start steps have run: the stop then needs the orderly shutdown, also when the
    // start check answers false.
    bool startStepsRan_ = false;
    WorkLoopPassServices passServices_;

    std::unique_ptr<ServiceLog> serviceLog_;
    std::unique_ptr<ServiceStatusReporter> statusReporter_;
    std::unique_ptr<UpdateManager> updateManager_;
    std::unique_ptr<ConfigManager> configManager_;
    std::unique_ptr<DriverManager> driverManager_;
    std::unique_ptr<WindowsPersistentPolicyCache> persistentPolicyCache_;
    std::unique_ptr<StatusClient> statusClient_;
    std::unique_ptr<StatusResultApplier> statusResultApplier_;
    std::unique_ptr<NotificationApiClient> notificationApiClient_;
    std::unique_ptr<BlockNotificationProcessor> blockNotificationProcessor_;
    std::unique_ptr<BlockNotificationPoller> blockNotificationPoller_;
    // The data request, its parser, the cache coordinators, the refreshers, the apply, the flush and
    // the rebuild bookkeeping; reads the cache tables above.
    std::unique_ptr<SyncCycle> syncCycle_;
    std::unique_ptr<RuntimeConfigCoordinator> runtimeConfigCoordinator_;
    std::unique_ptr<RuntimeLifecycle> runtimeLifecycle_;
    std::unique_ptr<ServiceStatusBridge> statusBridge_;
    std::unique_ptr<AgentRuntime> agentRuntime_;
    std::unique_ptr<StatisticsClient> statisticsClient_;
    std::unique_ptr<StatusSync> statusSync_;
    std::unique_ptr<WorkLoopRunner> workLoopRunner_;
    std::unique_ptr<BlockHistory> blockHistory_;
    std::unique_ptr<AgentControlPipeServer> controlPipeServer_;
    std::unique_ptr<AgentEventPipeServer> eventPipeServer_;
    std::unique_ptr<RdpLogonMonitor> rdpLogonMonitor_;
    std::unique_ptr<ProtectionSwitch> protectionSwitch_;
    std::unique_ptr<DesktopSessionLauncher> desktopSessionLauncher_;
    std::unique_ptr<AgentStateModel> agentStateModel_;
};

}  // namespace qvsky::service
