/*
 * Runs the driver-package steps through InstallerPlatform's injected functions. Install and
 * uninstall each load the newdev module first, check that the needed entry point exists, and
 * report any Win32 failure through writeError before returning false. The reboot out-parameter is
 * written only on success. Install also requires that the driver service exists afterwards. File
 * cleanup resolves System32\drivers and deletes each named binary, falling back to removal at
 * restart.
 */
#include "driverinstaller/package_steps.h"

#include <stdexcept>

#include "driverinstaller/driver_service.h"
#include "driverinstaller/error_text.h"
#include "driverinstaller/paths.h"
#include "platform/file_names/file_names.h"

namespace qvsky::driverinstaller {
namespace {

// packages.Load returns 0 on success. Any other code is reported and stops the calling step.
bool LoadNewdev(const InstallerPlatform& platform) {
    const uint32_t error = platform.packages.Load();
    if (error == 0) return true;
    platform.writeError("Unable to load newdev.dll for QVWarden driver package API: " + FormatWin32Error(error) + "\n");
    return false;
}

}  // namespace

bool InstallDriverPackage(const InstallerPlatform& platform, const std::string& infPath, bool& reboot) {
    // Cleared up front, so every failure of the install leaves reboot false.
    reboot = false;
    if (!LoadNewdev(platform)) return false;
    if (!platform.packages.HasInstall()) {
        platform.writeError("DiInstallDriverW is unavailable on this Windows version.\n");
        return false;
    }
    bool needsReboot = false;
    // The force-INF flag is passed. The reboot result is copied out only after the call succeeds.
    const uint32_t error = platform.packages.Install(infPath, platform::kDiInstallDriverForceInf, needsReboot);
    if (error != 0) {
        platform.writeError("DiInstallDriver failed for QVWarden INF: " + FormatWin32Error(error) + "\n");
        return false;
    }
    reboot = needsReboot;
    // A successful install is not enough on its own: the INF must also have created the driver
    // service.
    if (!DriverServiceExists(platform)) {
        platform.writeError("DiInstallDriver did not create the QVWarden service from the signed INF.\n");
        return false;
    }
    return true;
}

// Unlike the install, reboot is not cleared here, so a failure leaves the caller's earlier value
// unchanged.
bool UninstallDriverPackage(const InstallerPlatform& platform, const std::string& infPath, bool& reboot) {
    if (!LoadNewdev(platform)) return false;
    if (!platform.packages.HasUninstall()) {
        platform.writeError("DiUninstallDriverW is unavailable on this Windows version.\n");
        return false;
    }
    bool needsReboot = false;
    const uint32_t error = platform.packages.Uninstall(infPath, 0, needsReboot);
    if (error != 0) {
        platform.writeError("DiUninstallDriver failed for QVWarden INF: " + FormatWin32Error(error) + "\n");
        return false;
    }
    reboot = needsReboot;
    return true;
}

std::string GetSystemDriversDirectory(const InstallerPlatform& platform) {
    std::string system;
    // An empty system directory counts as a failure, just like a non-zero error code.
    if (platform.systemDirectory(system) != 0 || system.empty()) {
        throw std::runtime_error("GetSystemDirectoryW failed");
    }
    return JoinPath(system, "drivers");
}

bool DeleteDriverBinary(const InstallerPlatform& platform, const std::string& path, bool& reboot) {
    uint32_t attributes = 0;
    // A path whose attributes cannot be read, or that is a directory, is treated as already gone
    // and succeeds without deleting anything.
    if (platform::QueryFileAttributes(path, attributes) != 0 || (attributes & platform::kFileAttributeDirectory) != 0) {
        return true;
    }
    // Normal attributes are set first so that a read-only binary can still be deleted. The result
    // of this call is not checked.
    platform::SetNormalFileAttributes(path);
    const uint32_t deleteError = platform.deleteFile(path);
    if (deleteError == 0) {
        platform.writeOutput("Removed QVWarden driver binary " + path + ".\n");
        return true;
    }
    // When immediate deletion fails, removal at the next restart is scheduled. Only this path sets
    // reboot, and reboot is never cleared here.
    const uint32_t delayError = platform.deleteAtRestart(path);
    if (delayError == 0) {
        platform.writeOutput("Scheduled QVWarden driver binary removal after reboot: " + path + ".\n");
        reboot = true;
        return true;
    }
    // Both codes are reported, the one from the delete and the one from the delayed removal.
    platform.writeError("Unable to delete QVWarden driver binary " + path + ": " + FormatWin32Error(deleteError) +
                        "; delayed removal also failed: " + FormatWin32Error(delayError) + "\n");
    return false;
}

bool DeleteDriverFiles(const InstallerPlatform& platform, const std::vector<std::string>& names, bool& reboot) {
    std::string directory;
    try {
        directory = GetSystemDriversDirectory(platform);
    } catch (const std::runtime_error&) {
        // The throw from GetSystemDriversDirectory is turned into a reported false, and no file is
        // tried.
        platform.writeError("Unable to resolve System32\\drivers for QVWarden cleanup.\n");
        return false;
    }
    bool allGone = true;
    for (const std::string& name : names) {
        // A failure does not stop the loop, so every remaining name is still attempted.
        if (!DeleteDriverBinary(platform, JoinPath(directory, name), reboot)) allGone = false;
    }
    return allGone;
}

}  // namespace qvsky::driverinstaller
