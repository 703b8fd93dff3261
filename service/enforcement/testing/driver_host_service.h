// The driver host registered as the driver's service with a stand-in service manager that a test
// started itself. The including test target defines QVWARDEN_HOST_PROGRAM, the host's path.
#pragma once

#include <gtest/gtest.h>

#include "platform/service_control/service_control.h"
#include "service/enforcement/driver_service.h"

namespace qvsky::service::testing {

// Opens the manager into `manager` and registers the driver host under the driver's service name.
// Call it with ASSERT_NO_FATAL_FAILURE.
inline void RegisterDriverHostService(platform::IServiceControl& control,
                                      platform::ScopedServiceControlHandle& manager) {
    ASSERT_EQ(control.OpenManager(platform::kScManagerAllAccess, manager.Out()), 0u);
    platform::ScopedServiceControlHandle service(control);
    ASSERT_EQ(control.Create(manager.Get(), kDriverServiceName, kDriverServiceName, platform::kServiceAllAccess,
                             platform::kServiceKernelDriver, platform::kServiceDemandStart, QVWARDEN_HOST_PROGRAM,
                             service.Out()),
              0u);
}

}  // namespace qvsky::service::testing
