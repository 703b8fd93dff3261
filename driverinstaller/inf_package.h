// What the driver package's INF declares: the files it copies and its kernel-driver service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driverinstaller/installer_platform.h"

namespace qvsky::driverinstaller {

struct InfPackageInfo {
    bool installsToDriverStore = false;  // DestinationDirs puts DriverCopyFiles in directory 13
    std::string catalogFile;
    std::vector<std::string> driverFiles;
};

struct InfServiceInfo {
    std::string displayName;
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::vector<std::string> dependencies;
};

// A file name from the INF is a bare name: no path separator of either kind, no "..".
bool IsBareFileName(const std::string& name);

// Both write their problems to standard error and answer false.
bool ReadInfPackageInfo(const InstallerPlatform& platform, const std::string& infPath, InfPackageInfo& info);
bool ReadInfServiceInfo(const InstallerPlatform& platform, const std::string& infPath, InfServiceInfo& info);

}  // namespace qvsky::driverinstaller
