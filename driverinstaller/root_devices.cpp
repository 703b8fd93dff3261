/*
 * Removes device instances carrying a given hardware ID. It opens a list of all devices, collects
 * the instance IDs of matching devices, then removes each one by ID. Each failure is written
 * through writeError and clears success, but the pass goes on to the remaining devices. A reboot
 * request from any removal sets rebootNeeded, and a summary is written when at least one device
 * was removed.
 */
#include "driverinstaller/root_devices.h"

#include <memory>

#include "driverinstaller/error_text.h"
#include "driverinstaller/paths.h"

namespace qvsky::driverinstaller {

// An empty list never matches.
bool DeviceHasHardwareId(const std::vector<std::string>& hardwareIds, const std::string& hardwareId) {
    for (const std::string& id : hardwareIds) {
        if (EqualIgnoringCase(id, hardwareId)) return true;
    }
    return false;
}

RootDeviceRemoval RemoveRootDevices(const InstallerPlatform& platform, const std::string& hardwareId) {
    RootDeviceRemoval result;
    std::unique_ptr<platform::DeviceList> list;
    uint32_t error = platform.devices.OpenAllDevices(list);
    if (error != 0) {
        platform.writeError("Unable to enumerate devices for removal: " + FormatWin32Error(error) + "\n");
        result.success = false;
        return result;
    }
    // The IDs are collected first: removing a device while enumerating would shift the indexes.
    std::vector<std::string> instanceIds;
    uint32_t index = 0;
    // The loop stops at the first non-zero Enumerate result. Only kErrorNoMoreItems marks a normal
    // end, and any other code is reported below.
    for (;; ++index) {
        error = list->Enumerate(index);
        if (error != 0) break;
        std::vector<std::string> hardwareIds;
        // A device whose hardware IDs cannot be read is skipped without an error.
        if (list->HardwareIds(index, hardwareIds) != 0 || !DeviceHasHardwareId(hardwareIds, hardwareId)) continue;
        std::string instanceId;
        if (list->InstanceId(index, instanceId) != 0 || instanceId.empty()) {
            platform.writeError("Unable to resolve QVWarden root device instance ID for removal.\n");
            result.success = false;
            continue;
        }
        instanceIds.push_back(instanceId);
    }
    if (error != platform::kErrorNoMoreItems) {
        platform.writeError("Device removal enumeration failed: " + FormatWin32Error(error) + "\n");
        result.success = false;
    }
    uint32_t removed = 0;
    for (const std::string& id : instanceIds) {
        uint32_t openError = 0;
        bool needsReboot = false;
        // RemoveDevice reports two errors separately: reopening the device by ID, and the removal
        // itself. The reopen error is checked first.
        error = list->RemoveDevice(id, openError, needsReboot);
        if (openError != 0) {
            platform.writeError("Unable to reopen root device " + id + " for removal: " + FormatWin32Error(openError) +
                                "\n");
            result.success = false;
            continue;
        }
        if (error != 0) {
            platform.writeError("Unable to remove root device " + id + ": " + FormatWin32Error(error) + "\n");
            result.success = false;
            continue;
        }
        if (needsReboot) result.rebootNeeded = true;
        ++removed;
    }
    // The device list is released before the summary is written.
    list.reset();
    if (removed > 0) {
        platform.writeOutput("Removed " + std::to_string(removed) + " QVWarden root device instance(s).\n");
        if (result.rebootNeeded) platform.writeOutput("A reboot is required to complete driver device removal.\n");
    }
    return result;
}

}  // namespace qvsky::driverinstaller
