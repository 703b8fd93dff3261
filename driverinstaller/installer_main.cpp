// QVSkyDriverInstaller: installs, replaces or removes the QVWarden driver package from its INF.
#include "driverinstaller/installer.h"
#include "platform/entry/console_entry.h"

namespace qvsky {

uint32_t ConsoleProgramMain(const std::vector<std::string>& arguments) {
    return driverinstaller::RunInstaller(driverinstaller::SystemInstallerPlatform(), arguments);
}

}  // namespace qvsky
