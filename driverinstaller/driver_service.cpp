/*
 * Drives the driver service through platform.services: it records a snapshot of its configuration
 * and whether it was running, stops it and waits, marks it for deletion, and recreates or reopens
 * it to reapply a snapshot. Each function opens its own manager and service handles in
 * ScopedServiceControlHandle wrappers. A missing service counts as success for stop and delete and
 * as kNotInstalled for the snapshot. Errors are written through platform.writeError using
 * FormatWin32Error, though some paths fail silently. Waiting and pausing go through
 * platform.clock, so a fake clock can run them without real delay.
 */
#include "driverinstaller/driver_service.h"

#include <chrono>
#include <optional>

#include "driverinstaller/error_text.h"

namespace qvsky::driverinstaller {
namespace {

using platform::ScopedServiceControlHandle;
using namespace std::chrono_literals;

// 30 polls 500 ms apart give a state change up to 15 seconds; the flows test relies on this total.
constexpr int kStatePolls = 30;
constexpr auto kStatePollInterval = 500ms;
// The open-or-create loop in RestoreServiceSnapshot runs at most 20 times. It pauses 250 ms only
// after a create reports the service is marked for delete, so those pauses add up to about 5
// seconds.
constexpr int kRestoreAttempts = 20;
constexpr auto kMarkedForDeletePause = 250ms;

// Asks only for connect access, which is enough to open the service afterwards. On failure it
// writes the message and returns false.
bool OpenServiceControlManager(const InstallerPlatform& platform, ScopedServiceControlHandle& manager) {
    const uint32_t error = platform.services.OpenManager(platform::kScManagerConnect, manager.Out());
    if (error == 0) return true;
    platform.writeError("Unable to open Service Control Manager: " + FormatWin32Error(error) + "\n");
    return false;
}

}  // namespace

SnapshotResult TakeServiceSnapshot(const InstallerPlatform& platform, ServiceSnapshot& snapshot) {
    // Resetting first means that any early return leaves default values rather than an earlier
    // snapshot.
    snapshot = {};
    auto& services = platform.services;
    ScopedServiceControlHandle manager(services);
    uint32_t error = services.OpenManager(platform::kScManagerConnect, manager.Out());
    if (error != 0) {
        platform.writeError("Unable to open Service Control Manager for QVWarden snapshot: " + FormatWin32Error(error) +
                            "\n");
        return SnapshotResult::kFailed;
    }
    ScopedServiceControlHandle service(services);
    error = services.Open(manager.Get(), kDriverServiceName,
                          platform::kServiceQueryStatus | platform::kServiceQueryConfig, service.Out());
    // A missing service is not an error: no message is written, and the caller learns there is
    // nothing to restore.
    if (error == platform::kErrorServiceDoesNotExist) return SnapshotResult::kNotInstalled;
    if (error != 0) {
        platform.writeError("Unable to open QVWarden for configuration snapshot: " + FormatWin32Error(error) + "\n");
        return SnapshotResult::kFailed;
    }
    platform::ServiceConfig config;
    error = services.QueryConfig(service.Get(), config);
    if (error != 0) {
        platform.writeError("Unable to read QVWarden service configuration: " + FormatWin32Error(error) + "\n");
        return SnapshotResult::kFailed;
    }
    snapshot.displayName = config.displayName;
    snapshot.serviceType = config.serviceType;
    snapshot.startType = config.startType;
    snapshot.errorControl = config.errorControl;
    snapshot.binaryPathName = config.binaryPath;
    snapshot.dependencies = config.dependencies;
    platform::ServiceStatusProcess status;
    error = services.QueryStatus(service.Get(), status);
    if (error != 0) {
        platform.writeError("Unable to read QVWarden service state: " + FormatWin32Error(error) + "\n");
        return SnapshotResult::kFailed;
    }
    // Every state other than stopped, pending states included, counts as running, so a restore
    // will later try to start the service.
    snapshot.wasRunning = status.currentState != platform::kServiceStopped;
    // RestoreServiceSnapshot recreates the service from these two fields, so a snapshot missing
    // either one is refused here.
    if (snapshot.displayName.empty() || snapshot.binaryPathName.empty()) {
        platform.writeError("QVWarden service snapshot is incomplete.\n");
        return SnapshotResult::kFailed;
    }
    return SnapshotResult::kTaken;
}

bool WaitForServiceState(const InstallerPlatform& platform, platform::ServiceControlHandle service, uint32_t state) {
    // Returns 0 once the target state is seen and nullopt to keep polling. Only a 0 result from
    // WaitForServiceStatus counts as reaching the state.
    const auto reached = [state](const platform::ServiceStatusProcess& status) -> std::optional<uint32_t> {
        if (status.currentState == state) return 0;
        return std::nullopt;
    };
    return platform::WaitForServiceStatus(platform.services, platform.clock, service,
                                          {.pause = kStatePollInterval, .queries = kStatePolls}, reached) == 0u;
}

bool StopDriverService(const InstallerPlatform& platform) {
    auto& services = platform.services;
    ScopedServiceControlHandle manager(services);
    if (!OpenServiceControlManager(platform, manager)) return false;
    ScopedServiceControlHandle service(services);
    uint32_t error = services.Open(manager.Get(), kDriverServiceName,
                                   platform::kServiceStop | platform::kServiceQueryStatus, service.Out());
    // With no service there is nothing to stop, so this is success.
    if (error == platform::kErrorServiceDoesNotExist) return true;
    if (error != 0) {
        platform.writeError("Unable to open QVWarden service for stop: " + FormatWin32Error(error) + "\n");
        return false;
    }
    platform::ServiceStatusProcess status;
    // A failed status query returns false without writing a message.
    if (services.QueryStatus(service.Get(), status) != 0) return false;
    if (status.currentState == platform::kServiceStopped) return true;
    error = services.Control(service.Get(), platform::kServiceControlStop, status);
    // Not-active is accepted because the service can stop between the status query and the stop
    // request. The wait below then still confirms that it stopped.
    if (error != 0 && error != platform::kErrorServiceNotActive) {
        platform.writeError("Unable to stop QVWarden service: " + FormatWin32Error(error) + "\n");
        return false;
    }
    if (!WaitForServiceState(platform, service.Get(), platform::kServiceStopped)) {
        platform.writeError("QVWarden service did not stop in time.\n");
        return false;
    }
    return true;
}

bool DeleteDriverService(const InstallerPlatform& platform) {
    auto& services = platform.services;
    ScopedServiceControlHandle manager(services);
    if (!OpenServiceControlManager(platform, manager)) return false;
    ScopedServiceControlHandle service(services);
    uint32_t error = services.Open(manager.Get(), kDriverServiceName,
                                   platform::kServiceDelete | platform::kServiceQueryStatus, service.Out());
    // A service that is already gone counts as deleted.
    if (error == platform::kErrorServiceDoesNotExist) return true;
    if (error != 0) {
        platform.writeError("Unable to open QVWarden service for delete: " + FormatWin32Error(error) + "\n");
        return false;
    }
    error = services.Delete(service.Get());
    // Marked-for-delete means a deletion is already pending, so it is accepted. The service can
    // still be found until that completes, which is why the restore loop retries.
    if (error != 0 && error != platform::kErrorServiceMarkedForDelete) {
        platform.writeError("Unable to delete QVWarden service before reinstall: " + FormatWin32Error(error) + "\n");
        return false;
    }
    return true;
}

bool DriverServiceExists(const InstallerPlatform& platform) {
    auto& services = platform.services;
    ScopedServiceControlHandle manager(services);
    if (!OpenServiceControlManager(platform, manager)) return false;
    ScopedServiceControlHandle service(services);
    const uint32_t error =
        services.Open(manager.Get(), kDriverServiceName, platform::kServiceQueryStatus, service.Out());
    // Returns false both when the service is absent and when the open fails for any other reason.
    // Only the other errors are written.
    if (error == 0) return true;
    if (error != platform::kErrorServiceDoesNotExist) {
        platform.writeError("Unable to query QVWarden service existence: " + FormatWin32Error(error) + "\n");
    }
    return false;
}

bool RestoreServiceSnapshot(const InstallerPlatform& platform, const ServiceSnapshot& snapshot) {
    auto& services = platform.services;
    ScopedServiceControlHandle manager(services);
    // Needs the create-service right in case the service has to be made again. This failure and
    // the later ones in this function write no message.
    if (services.OpenManager(platform::kScManagerCreateService | platform::kScManagerConnect, manager.Out()) != 0) {
        return false;
    }
    // The kernel driver runs in the system's own context: it is created without an account name.
    const platform::ServiceConfig config{snapshot.serviceType,    snapshot.startType,   snapshot.errorControl,
                                         snapshot.binaryPathName, snapshot.displayName, snapshot.dependencies};
    constexpr uint32_t access =
        platform::kServiceStart | platform::kServiceQueryStatus | platform::kServiceChangeConfig;
    ScopedServiceControlHandle service(services);
    // The loop stops as soon as a handle is held, whether from Open or CreateConfigured. For
    // example, with a deleted service whose deletion is still pending, Open and CreateConfigured
    // both report marked-for-delete, so the loop sleeps 250 ms and tries again, up to 20 times.
    for (int attempt = 0; attempt < kRestoreAttempts && service.Get() == nullptr; ++attempt) {
        const uint32_t error = services.Open(manager.Get(), kDriverServiceName, access, service.Out());
        if (error == 0) break;
        // Open errors other than absent or pending deletion end the restore at once.
        if (error != platform::kErrorServiceDoesNotExist && error != platform::kErrorServiceMarkedForDelete) {
            return false;
        }
        const uint32_t createError =
            services.CreateConfigured(manager.Get(), kDriverServiceName, access, config, service.Out());
        // A create error of any other kind is retried with no pause.
        if (createError == platform::kErrorServiceMarkedForDelete) platform.clock.SleepFor(kMarkedForDeletePause);
    }
    if (service.Get() == nullptr) return false;
    // The snapshot's configuration is applied even when Open found an existing service, such as
    // the one the failed install left behind, so its settings are replaced as well.
    if (services.ChangeConfig(service.Get(), config) != 0) return false;
    // A service that was stopped in the snapshot is left stopped.
    if (!snapshot.wasRunning) return true;
    platform::ServiceStatusProcess status;
    if (services.QueryStatus(service.Get(), status) != 0) return false;
    if (status.currentState == platform::kServiceRunning) return true;
    // Already-running is accepted, and the wait then allows up to 15 seconds for the service to
    // reach the running state.
    const uint32_t error = services.Start(service.Get(), {});
    if (error != 0 && error != platform::kErrorServiceAlreadyRunning) return false;
    return WaitForServiceState(platform, service.Get(), platform::kServiceRunning);
}

}  // namespace qvsky::driverinstaller
