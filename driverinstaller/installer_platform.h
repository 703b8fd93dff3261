// What the driver installer takes from the system: the service control manager, devices, driver
// packages and the clock by interface, the few single calls by callback, so that tests run every
// flow on fakes and in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/device_setup/device_setup.h"
#include "platform/driver_package/driver_package.h"
#include "platform/os_version/os_version.h"
#include "platform/service_control/service_control.h"

namespace qvsky::driverinstaller {

struct InstallerPlatform {
    platform::IServiceControl& services;
    platform::IDeviceSetup& devices;
    platform::IDriverPackages& packages;
    platform::IClock& clock;
    // Progress and problems: UTF-8 text whose lines end in "\n".
    std::function<void(std::string_view)> writeOutput;
    std::function<void(std::string_view)> writeError;
    std::function<bool()> runsUnderWow64;
    std::function<std::optional<platform::OsVersion>()> osVersion;
    std::function<uint32_t()> nativeArchitecture;
    // Each returns 0 or the Windows error number.
    std::function<uint32_t(std::string&)> windowsDirectory;
    std::function<uint32_t(std::string&)> systemDirectory;
    std::function<uint32_t(const std::string&)> deleteFile;
    std::function<uint32_t(const std::string&)> deleteAtRestart;
};

// The real system, writing to the process's standard output and error.
InstallerPlatform SystemInstallerPlatform();

}  // namespace qvsky::driverinstaller
