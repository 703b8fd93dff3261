// Device instances as the driver installer sees them: every device of every class (present or
// not), its hardware IDs and instance ID, and the removal of one device everywhere.
//
// Windows: SetupDiGetClassDevsW(no class, no enumerator, no window, DIGCF_ALLCLASSES),
// SetupDiEnumDeviceInfo, SetupDiGetDeviceRegistryPropertyW(SPDRP_HARDWAREID) after a size query,
// SetupDiGetDeviceInstanceIdW, SetupDiOpenDeviceInfoW, SetupDiSetClassInstallParamsW (DIF_REMOVE,
// DI_REMOVEDEVICE_GLOBAL, hardware profile 0), SetupDiCallClassInstaller(DIF_REMOVE),
// SetupDiGetDeviceInstallParamsW, SetupDiDestroyDeviceInfoList.
// Linux: a device list "devices" in the state directory that tests fill, one device a line:
// "INSTANCE-ID|HARDWARE-ID;HARDWARE-ID...|reboot" (the last field "reboot" when removing it asks
// for a restart, else empty). Removal takes the line out.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace qvsky::platform {

// An open list of devices (a device information set); closed by its destructor.
class DeviceList {
public:
    virtual ~DeviceList() = default;

    // The device at `index`: ERROR_NO_MORE_ITEMS past the last one.
    virtual uint32_t Enumerate(uint32_t index) = 0;
    // Its hardware IDs: the registry property's size query must report ERROR_INSUFFICIENT_BUFFER.
    virtual uint32_t HardwareIds(uint32_t index, std::vector<std::string>& ids) = 0;
    virtual uint32_t InstanceId(uint32_t index, std::string& id) = 0;
    // Opens the device by instance ID into this list, then removes it globally; `needsReboot` from
    // its install parameters (DI_NEEDREBOOT or DI_NEEDRESTART). `openError` is the open's error
    // (0 when it opened), the result the removal's.
    virtual uint32_t RemoveDevice(const std::string& instanceId, uint32_t& openError, bool& needsReboot) = 0;
};

class IDeviceSetup {
public:
    virtual ~IDeviceSetup() = default;
    // Every device of every class, present or not.
    virtual uint32_t OpenAllDevices(std::unique_ptr<DeviceList>& list) = 0;
};

IDeviceSetup& SystemDeviceSetup();

}  // namespace qvsky::platform
