// The kernel-driver service "QVWarden": its snapshot before the installer touches it, stopping,
// deleting, and putting a snapshot back after a failed replacement. Problems go to standard error.
#pragma once

#include <cstdint>

#include "driverinstaller/installer_platform.h"
#include "driverinstaller/service_snapshot.h"

namespace qvsky::driverinstaller {

inline constexpr const char* kDriverServiceName = "QVWarden";

enum class SnapshotResult { kNotInstalled = 0, kTaken = 1, kFailed = 2 };

SnapshotResult TakeServiceSnapshot(const InstallerPlatform& platform, ServiceSnapshot& snapshot);
bool StopDriverService(const InstallerPlatform& platform);
// Up to 30 status queries 500 ms apart.
bool WaitForServiceState(const InstallerPlatform& platform, platform::ServiceControlHandle service, uint32_t state);
bool DeleteDriverService(const InstallerPlatform& platform);
bool RestoreServiceSnapshot(const InstallerPlatform& platform, const ServiceSnapshot& snapshot);
// Whether the service exists after a package install created it.
bool DriverServiceExists(const InstallerPlatform& platform);

}  // namespace qvsky::driverinstaller
