// The driver package and its files: install from the INF into the driver store, remove the
// package, and delete the driver binaries from the drivers folder.
#pragma once

#include <string>
#include <vector>

#include "driverinstaller/installer_platform.h"

namespace qvsky::driverinstaller {

// Loads the driver-package module and installs the package (forcing this INF); the INF must have
// created the driver service.
bool InstallDriverPackage(const InstallerPlatform& platform, const std::string& infPath, bool& reboot);
bool UninstallDriverPackage(const InstallerPlatform& platform, const std::string& infPath, bool& reboot);

// The system directory's "drivers" folder; throws std::runtime_error "GetSystemDirectoryW failed".
std::string GetSystemDriversDirectory(const InstallerPlatform& platform);

bool DeleteDriverBinary(const InstallerPlatform& platform, const std::string& path, bool& reboot);
// Tries every name; true only when every one is gone or scheduled to go.
bool DeleteDriverFiles(const InstallerPlatform& platform, const std::vector<std::string>& names, bool& reboot);

}  // namespace qvsky::driverinstaller
