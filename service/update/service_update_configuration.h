// The agent service's configuration for the time of an update and for normal running. During an
// update the service starts only on demand and the service control manager takes no action when it
// fails, so that nothing restarts it while its files are replaced or restored; in normal running it
// starts automatically and is restarted after its first two failures.
#pragma once

#include <string_view>

#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "service/common/service_names.h"

namespace qvsky::service {

// The service's key in the registry, flushed once its configuration changed.
inline constexpr char kAgentServiceRegistryKey[] = "SYSTEM\\CurrentControlSet\\Services\\QVSkyAPI";

// The failure actions of the update form (armed) or of the normal form.
platform::ServiceFailureActions AgentServiceFailureActions(bool armed);

// Sets the start type (on demand when armed, automatic otherwise) with the image path (the install
// directory's service program in double quotes), the failure actions and their non-crash flag (on
// in the normal form only), then flushes the service's registry key. True only when every step
// succeeded; every handle is closed whatever happened.
bool ConfigureServiceForUpdate(platform::IServiceControl& control, platform::IRegistry& registry,
                               std::string_view installDirectory, bool armed);

}  // namespace qvsky::service
