// Driver packages: installing one from its INF into the driver store, and removing it.
//
// Windows: newdev.dll loaded at run time (LoadLibraryW, kept loaded), DiInstallDriverW and
// DiUninstallDriverW resolved with GetProcAddress (no import library carries them).
// Linux: a stand-in driver store "system32/driverstore/filerepository" below the stand-in Windows
// directory (system_dirs). Install copies the INF, its catalog and its one driver file into a
// folder "NAME_ID" there (NAME the INF's file name, ID from its content) and creates the kernel-driver
// service that the INF's "DefaultInstall.<architecture>.Services" section declares, with the stored
// driver file as its image; an existing service of that name is left as it is. Uninstall removes
// the folder of that INF. The store executes nothing; the service manager runs the image.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

inline constexpr uint32_t kDiInstallDriverForceInf = 0x2;

class IDriverPackages {
public:
    virtual ~IDriverPackages() = default;

    // Loads the driver-package module once (LoadLibraryW("newdev.dll")).
    virtual uint32_t Load() = 0;
    // Whether the loaded module has the function.
    virtual bool HasInstall() = 0;
    virtual bool HasUninstall() = 0;
    // DiInstallDriverW(no window, path, flags, reboot) and DiUninstallDriverW(no window, path, flags,
    // reboot); the module must be loaded and have the function.
    virtual uint32_t Install(const std::string& infPath, uint32_t flags, bool& needsReboot) = 0;
    virtual uint32_t Uninstall(const std::string& infPath, uint32_t flags, bool& needsReboot) = 0;
};

IDriverPackages& SystemDriverPackages();

}  // namespace qvsky::platform
