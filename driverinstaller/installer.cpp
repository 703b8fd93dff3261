/*
 * Runs the installer's two commands on an InstallerPlatform. RunInstaller checks the verb, the
 * argument count and WOW64 before either command touches the system. RunInstall passes the build
 * gate, resolves the INF and snapshots the existing service, stopping early if that service
 * already matches the package. Otherwise it stops the service, removes root devices, deletes the
 * service, installs the package and re-snapshots to verify, restoring the old snapshot on any
 * failure after it was taken. RunUninstall reads the package, stops the service, removes devices,
 * uninstalls from the driver store when the INF targets it, and deletes the service and driver
 * files.
 */
#include "driverinstaller/installer.h"

#include <stdexcept>

#include "driverinstaller/driver_service.h"
#include "driverinstaller/inf_package.h"
#include "driverinstaller/package_match.h"
#include "driverinstaller/package_steps.h"
#include "driverinstaller/paths.h"
#include "driverinstaller/root_devices.h"
#include "platform/file_names/file_names.h"

namespace qvsky::driverinstaller {
namespace {

// The INF's full path when it names an existing file; otherwise the problem is written.
bool ResolveInfPath(const InstallerPlatform& platform, const std::string& inf, std::string& path) {
    // GetFullPath reports failure by throwing std::runtime_error. The catch turns that into a
    // written problem.
    try {
        path = GetFullPath(inf);
    } catch (const std::runtime_error&) {
        platform.writeError("Unable to resolve INF path: " + inf + "\n");
        return false;
    }
    uint32_t attributes = 0;
    // A failed attribute query and a directory both count as no INF file.
    if (platform::QueryFileAttributes(path, attributes) != 0 || (attributes & platform::kFileAttributeDirectory) != 0) {
        platform.writeError("INF file does not exist: " + path + "\n");
        return false;
    }
    return true;
}

// The failure end of an install: a service that existed before is put back.
uint32_t FailInstall(const InstallerPlatform& platform, SnapshotResult before, const ServiceSnapshot& snapshot) {
    // Only a snapshot actually taken can be put back. A failed restore is reported, but the exit
    // code is the same failure either way.
    if (before == SnapshotResult::kTaken && !RestoreServiceSnapshot(platform, snapshot)) {
        platform.writeError("Unable to restore the previous QVWarden service after replacement failure.\n");
    }
    return kExitFailure;
}

}  // namespace

void PrintUsage(const InstallerPlatform& platform) {
    platform.writeError("Usage:\n");
    platform.writeError("  QVSkyDriverInstaller.exe install <full-path-to-driver-inf>\n");
    platform.writeError("  QVSkyDriverInstaller.exe uninstall <full-path-to-driver-inf>\n");
    platform.writeError("  QVSkyDriverInstaller64.exe install <full-path-to-driver-inf>\n");
    platform.writeError("  QVSkyDriverInstaller64.exe uninstall <full-path-to-driver-inf>\n");
}

bool IsWindowsBuildAtLeast(const InstallerPlatform& platform, uint32_t build) {
    const std::optional<platform::OsVersion> version = platform.osVersion();
    // No version, or a nonzero status, fails the gate.
    if (!version || version->status != 0) return false;
    // The minor number is ignored: 10.0.17762 fails, 10.0.17763 passes, and major 11 passes
    // whatever its build.
    return version->major > 10 || (version->major == 10 && version->build >= build);
}

uint32_t RunInstall(const InstallerPlatform& platform, const std::string& inf) {
    if (!IsWindowsBuildAtLeast(platform, kMinimumWindowsBuild)) {
        platform.writeError("QVWarden requires Windows 10 version 1809 (build " + std::to_string(kMinimumWindowsBuild) +
                            ") or later. The shipped driver is Microsoft attestation-signed, which earlier Windows "
                            "releases do not honor.\n");
        return kExitFailure;
    }
    std::string path;
    if (!ResolveInfPath(platform, inf, path)) return kExitFailure;
    ServiceSnapshot snapshot;
    // kFailed aborts before anything changes. Any result other than kTaken leaves nothing for
    // FailInstall to restore.
    const SnapshotResult before = TakeServiceSnapshot(platform, snapshot);
    if (before == SnapshotResult::kFailed) return kExitFailure;
    // An exact match leaves the installed driver untouched and exits 0 without a reboot.
    if (before == SnapshotResult::kTaken && InstalledPackageMatches(platform, path, snapshot)) {
        platform.writeOutput(
            "The installed QVWarden package already matches the signed package exactly; no driver replacement is "
            "required.\n");
        return kExitSuccess;
    }
    // From here on, each failure goes through FailInstall so that a previous service is restored.
    if (!StopDriverService(platform)) return FailInstall(platform, before, snapshot);
    const RootDeviceRemoval removal = RemoveRootDevices(platform, kRootDeviceHardwareId);
    if (!removal.success) {
        platform.writeError("Unable to remove stale QVWarden root device instance(s).\n");
        return FailInstall(platform, before, snapshot);
    }
    bool installReboot = false;
    if (!DeleteDriverService(platform) || !InstallDriverPackage(platform, path, installReboot)) {
        return FailInstall(platform, before, snapshot);
    }
    ServiceSnapshot installed;
    // The install is verified by reading the service back and running the same comparison as the
    // skip check. A mismatch counts as failure.
    if (TakeServiceSnapshot(platform, installed) == SnapshotResult::kTaken &&
        InstalledPackageMatches(platform, path, installed)) {
        platform.writeOutput("QVWarden driver package installed from " + path + ".\n");
        // Either the package install or the root device removal can ask for the restart. Exit 3010
        // still means success.
        if (installReboot || removal.rebootNeeded) {
            platform.writeOutput("A reboot is required to complete driver installation.\n");
            return kExitRebootRequired;
        }
        return kExitSuccess;
    }
    platform.writeError("The installed QVWarden service does not match the requested signed package.\n");
    return FailInstall(platform, before, snapshot);
}

uint32_t RunUninstall(const InstallerPlatform& platform, const std::string& inf) {
    if (!IsWindowsBuildAtLeast(platform, kMinimumWindowsBuild)) {
        platform.writeError("QVWarden requires Windows 10 version 1809 or newer.\n");
        return kExitFailure;
    }
    std::string path;
    if (!ResolveInfPath(platform, inf, path)) return kExitFailure;
    InfPackageInfo info;
    // Package info is read first, so a bad INF fails before the service is stopped.
    if (!ReadInfPackageInfo(platform, path, info) || !StopDriverService(platform)) return kExitFailure;
    const RootDeviceRemoval removal = RemoveRootDevices(platform, kRootDeviceHardwareId);
    if (!removal.success) return kExitFailure;
    bool reboot = false;
    // Only a package whose DriverCopyFiles go to directory 13 is removed from the driver store.
    if (info.installsToDriverStore && !UninstallDriverPackage(platform, path, reboot)) return kExitFailure;
    // The same reboot flag goes to both UninstallDriverPackage and DeleteDriverFiles and is tested
    // below.
    if (!DeleteDriverService(platform) || !DeleteDriverFiles(platform, info.driverFiles, reboot)) return kExitFailure;
    // || binds tighter than ?:, so either flag gives 3010.
    return removal.rebootNeeded || reboot ? kExitRebootRequired : kExitSuccess;
}

uint32_t RunInstaller(const InstallerPlatform& platform, const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        PrintUsage(platform);
        return kExitUsage;
    }
    // Lowering the verb lets "INSTALL" and "Uninstall" through.
    const std::string verb = Lowered(arguments[0]);
    const bool install = verb == "install";
    if (!install && verb != "uninstall") {
        PrintUsage(platform);
        return kExitUsage;
    }
    // The verb is checked before the count, yet both faults get the same usage text and exit 3.
    if (arguments.size() != 2) {
        PrintUsage(platform);
        return kExitUsage;
    }
    // Refused only after the arguments are valid and before any system call. The message names the
    // 64-bit installer for the verb given.
    if (platform.runsUnderWow64()) {
        platform.writeError(install ? "Use QVSkyDriverInstaller64.exe to install drivers on 64-bit Windows.\n"
                                    : "Use QVSkyDriverInstaller64.exe to uninstall drivers on 64-bit Windows.\n");
        return kExitFailure;
    }
    return install ? RunInstall(platform, arguments[1]) : RunUninstall(platform, arguments[1]);
}

}  // namespace qvsky::driverinstaller
