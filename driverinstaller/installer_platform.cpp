/*
 * Binds the installer's platform seam to the real system. The four interfaces come from the system
 * service, device, package and clock objects, and each callback forwards to the matching platform
 * function.
 */
#include "driverinstaller/installer_platform.h"

#include "platform/console/console.h"
#include "platform/delete_at_restart/delete_at_restart.h"
#include "platform/file/file.h"
#include "platform/system_dirs/system_dirs.h"

namespace qvsky::driverinstaller {

InstallerPlatform SystemInstallerPlatform() {
    // This is aggregate initialization by position, so the entries must stay in the order
    // InstallerPlatform declares its members.
    return InstallerPlatform{
        platform::SystemServiceControl(),
        platform::SystemDeviceSetup(),
        platform::SystemDriverPackages(),
        platform::SystemClock(),
        [](std::string_view text) { platform::WriteStandardOutputText(text); },
        [](std::string_view text) { platform::WriteStandardErrorText(text); },
        [] { return platform::RunsUnderWow64(); },
        [] { return platform::QueryOsVersion(); },
        [] { return platform::NativeProcessorArchitecture(); },
        [](std::string& directory) { return platform::WindowsDirectory(directory); },
        [](std::string& directory) { return platform::SystemDirectory(directory); },
        [](const std::string& path) { return platform::DeleteFileAt(path); },
        [](const std::string& path) { return platform::DeleteAtRestart(path); },
    };
}

}  // namespace qvsky::driverinstaller
