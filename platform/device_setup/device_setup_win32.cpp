// Devices through the SetupDi calls.
#include "platform/device_setup/device_setup.h"

#include <windows.h>

#include <setupapi.h>

#include <map>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// The list owns the device information set and destroys it once in its destructor, which is why
// copying is deleted. Enumerate records each device's data by index, and HardwareIds and
// InstanceId work only on indices that Enumerate has already answered with 0.
class Win32DeviceList final : public DeviceList {
public:
    explicit Win32DeviceList(HDEVINFO set) : set_(set) {}
    ~Win32DeviceList() override { SetupDiDestroyDeviceInfoList(set_); }
    Win32DeviceList(const Win32DeviceList&) = delete;
    Win32DeviceList& operator=(const Win32DeviceList&) = delete;

    uint32_t Enumerate(uint32_t index) override {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInfo(set_, index, &data)) return GetLastError();
        // The data is kept here so that later calls can name the device; asking about an index not
        // yet enumerated gives ERROR_INVALID_PARAMETER.
        devices_[index] = data;
        return 0;
    }

    uint32_t HardwareIds(uint32_t index, std::vector<std::string>& ids) override {
        SP_DEVINFO_DATA* data = Find(index);
        if (data == nullptr) return ERROR_INVALID_PARAMETER;
        DWORD size = 0;
        // The first call only asks for the size. Success with no buffer is treated as bad data,
        // and any error other than ERROR_INSUFFICIENT_BUFFER is returned as it is.
        if (SetupDiGetDeviceRegistryPropertyW(set_, data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size)) {
            return ERROR_INVALID_DATA;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) return error;
        // A multi-string: room for two more NULs in case the stored value lacks its ending.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
        // At most `size` bytes are written, so the two extra characters stay zero and end the walk
        // below.
        if (!SetupDiGetDeviceRegistryPropertyW(set_, data, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<BYTE*>(buffer.data()), size, nullptr)) {
            return GetLastError();
        }
        ids.clear();
        // Each entry ends at its NUL and the next starts just after it; an empty entry ends the
        // list, so "A\0B\0\0" gives "A" and "B".
        for (const wchar_t* entry = buffer.data(); *entry != L'\0'; entry += wcslen(entry) + 1) {
            ids.push_back(FromWide(entry));
        }
        return 0;
    }

    uint32_t InstanceId(uint32_t index, std::string& id) override {
        SP_DEVINFO_DATA* data = Find(index);
        if (data == nullptr) return ERROR_INVALID_PARAMETER;
        DWORD size = 0;
        // The size query's own result is not checked; a size of 0 is taken as its failure. The
        // buffer has one spare character, so the ID ends in a NUL either way.
        SetupDiGetDeviceInstanceIdW(set_, data, nullptr, 0, &size);
        if (size == 0) return GetLastError();
        std::vector<wchar_t> buffer(size + 1, L'\0');
        if (!SetupDiGetDeviceInstanceIdW(set_, data, buffer.data(), size, nullptr)) return GetLastError();
        id = FromWide(buffer.data());
        return 0;
    }

    uint32_t RemoveDevice(const std::string& instanceId, uint32_t& openError, bool& needsReboot) override {
        needsReboot = false;
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        // Failing to open is reported through `openError` while the result stays 0, so callers can
        // tell a missing device from a failed removal.
        openError = SetupDiOpenDeviceInfoW(set_, ToWide(instanceId).c_str(), nullptr, 0, &data) ? 0 : GetLastError();
        if (openError != 0) return 0;
        SP_REMOVEDEVICE_PARAMS parameters{};
        parameters.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        parameters.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        parameters.Scope = DI_REMOVEDEVICE_GLOBAL;
        parameters.HwProfile = 0;
        // The remove parameters must be set on the device before the class installer runs
        // DIF_REMOVE; global scope with profile 0 asks for removal from every hardware profile.
        if (!SetupDiSetClassInstallParamsW(set_, &data, &parameters.ClassInstallHeader, sizeof(parameters)) ||
            !SetupDiCallClassInstaller(DIF_REMOVE, set_, &data)) {
            return GetLastError();
        }
        SP_DEVINSTALL_PARAMS_W install{};
        install.cbSize = sizeof(install);
        // If the install parameters cannot be read, the removal still counts as done and
        // `needsReboot` stays false.
        if (SetupDiGetDeviceInstallParamsW(set_, &data, &install)) {
            needsReboot = (install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) != 0;
        }
        return 0;
    }

private:
    SP_DEVINFO_DATA* Find(uint32_t index) {
        const auto found = devices_.find(index);
        return found == devices_.end() ? nullptr : &found->second;
    }

    HDEVINFO set_;
    std::map<uint32_t, SP_DEVINFO_DATA> devices_;
};

class Win32DeviceSetup final : public IDeviceSetup {
public:
    uint32_t OpenAllDevices(std::unique_ptr<DeviceList>& list) override {
        // There is no class GUID, and DIGCF_ALLCLASSES is given without DIGCF_PRESENT, so devices
        // that are not present are listed too.
        const HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        if (set == INVALID_HANDLE_VALUE) return GetLastError();
        list = std::make_unique<Win32DeviceList>(set);
        return 0;
    }
};

}  // namespace

IDeviceSetup& SystemDeviceSetup() {
    static Win32DeviceSetup setup;
    return setup;
}

}  // namespace qvsky::platform
