/*
 * Applies one of the agent service's two forms through the given service control interface. It
 * opens the manager and then the service, writes the start type with the quoted image path, the
 * failure actions from AgentServiceFailureActions and the non-crash flag, and finally flushes the
 * service's registry key. The steps run in that order, and the first one that fails ends the call
 * with false.
 */
#include "service/update/service_update_configuration.h"

#include <string>

#include "platform/program_names/program_names.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

// The failure count starts afresh after an hour without a failure, in both forms.
constexpr uint32_t kFailureResetPeriodSeconds = 3600;
constexpr uint32_t kFirstRestartDelayMs = 30'000;
constexpr uint32_t kSecondRestartDelayMs = 60'000;

}  // namespace

platform::ServiceFailureActions AgentServiceFailureActions(bool armed) {
    // Both forms share the one-hour reset period, an empty reboot message and an empty command;
    // only the action list differs, and it is filled in below.
    platform::ServiceFailureActions actions{kFailureResetPeriodSeconds, "", "", {}};
    if (armed) {
        // A single no-action entry, so the manager neither restarts the service nor runs anything
        // when it fails during the update.
        actions.actions = {{platform::kScActionNone, 0}};
    } else {
        // First failure: restart after 30 s. Second failure: restart after 60 s. From the third
        // failure within the reset period: no action.
        actions.actions = {{platform::kScActionRestart, kFirstRestartDelayMs},
                           {platform::kScActionRestart, kSecondRestartDelayMs},
                           {platform::kScActionNone, 0}};
    }
    return actions;
}

bool ConfigureServiceForUpdate(platform::IServiceControl& control, platform::IRegistry& registry,
                               std::string_view installDirectory, bool armed) {
    // Declared before `service`, so it is destroyed after it: the service handle closes before the
    // manager handle on every return path.
    platform::ScopedServiceControlHandle manager(control);
    platform::ScopedServiceControlHandle service(control);
    if (control.OpenManager(platform::kScManagerConnect, manager.Out()) != 0) return false;
    if (control.Open(manager.Get(), kAgentServiceName, platform::kServiceStart | platform::kServiceChangeConfig,
                     service.Out()) != 0) {
        return false;
    }
    // The quotes keep a directory with spaces from being split. As the tests show, "install" and
    // "install" plus a trailing separator both give the same single-separator path.
    const std::string imagePath = "\"" + JoinUpdatePath(installDirectory, platform::kServiceProgramFileName) + "\"";
    const uint32_t startType = armed ? platform::kServiceDemandStart : platform::kServiceAutoStart;
    // `&&` short-circuits, so a failed step skips every later one. For example, a refused
    // failure-actions call leaves the new start type in place but never sets the flag or flushes
    // the key.
    return control.ChangeStartTypeAndPath(service.Get(), startType, imagePath) == 0 &&
           control.SetFailureActions(service.Get(), AgentServiceFailureActions(armed)) == 0 &&
           control.SetFailureActionsOnNonCrash(service.Get(), !armed) == 0 &&
           platform::FlushRegistryKey(registry, kAgentServiceRegistryKey);
}

}  // namespace qvsky::service
