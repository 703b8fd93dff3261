// The driver installer's commands: install or replace the driver package from its INF, and remove
// it. Exit codes: 0 success, 2 failure, 3 usage, 3010 success with a restart needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driverinstaller/installer_platform.h"

namespace qvsky::driverinstaller {

inline constexpr uint32_t kExitSuccess = 0;
inline constexpr uint32_t kExitFailure = 2;
inline constexpr uint32_t kExitUsage = 3;
inline constexpr uint32_t kExitRebootRequired = 3010;
inline constexpr uint32_t kMinimumWindowsBuild = 17763;

// The arguments after the program name: "install" or "uninstall" (any case) and the INF's path.
uint32_t RunInstaller(const InstallerPlatform& platform, const std::vector<std::string>& arguments);

void PrintUsage(const InstallerPlatform& platform);
uint32_t RunInstall(const InstallerPlatform& platform, const std::string& inf);
uint32_t RunUninstall(const InstallerPlatform& platform, const std::string& inf);
bool IsWindowsBuildAtLeast(const InstallerPlatform& platform, uint32_t build);

}  // namespace qvsky::driverinstaller
