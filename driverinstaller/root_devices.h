// Removing the driver's root-enumerated device instances, present or not.
#pragma once

#include <string>
#include <vector>

#include "driverinstaller/installer_platform.h"

namespace qvsky::driverinstaller {

inline constexpr const char* kRootDeviceHardwareId = "ROOT\\BRINDLECOVE\\QVWARDEN";

// Starts as success with no reboot. RemoveRootDevices clears success on any failure and sets
// rebootNeeded when any removal asks for one.
struct RootDeviceRemoval {
    bool success = true;
    bool rebootNeeded = false;
};

// True when any ID equals hardwareId, ignoring ASCII case.
bool DeviceHasHardwareId(const std::vector<std::string>& hardwareIds, const std::string& hardwareId);

RootDeviceRemoval RemoveRootDevices(const InstallerPlatform& platform, const std::string& hardwareId);

}  // namespace qvsky::driverinstaller
