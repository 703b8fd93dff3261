// Devices for tests: a list the test fills, each with its hardware IDs and what removing it answers.
#pragma once

#include <string>
#include <vector>

#include "platform/device_setup/device_setup.h"

namespace qvsky::platform {

// One device a test puts in the list; `removeError` is what removing it returns, and a removal is
// recorded in the setup's `removed` only when that error is 0.
struct FakeDevice {
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    bool removalNeedsReboot = false;
    uint32_t removeError = 0;
};

// The public fields are the test's controls: a nonzero `openError` makes OpenAllDevices fail
// without handing out a list, `endError` is what enumeration returns past the last device, and
// `removed` collects the instance IDs whose removal succeeded.
class FakeDeviceSetup final : public IDeviceSetup {
public:
    std::vector<FakeDevice> devices;
    uint32_t openError = 0;
    // What enumeration answers past the last device (ERROR_NO_MORE_ITEMS unless a test breaks it).
    uint32_t endError = kErrorNoMoreItems;
    std::vector<std::string> removed;

    uint32_t OpenAllDevices(std::unique_ptr<DeviceList>& list) override {
        if (openError != 0) return openError;
        list = std::make_unique<List>(*this);
        return 0;
    }

private:
    class List final : public DeviceList {
    public:
        // The list copies `devices` when it opens, so changes a test makes to the setup's devices
        // afterwards do not show in a list already open; removal reaches back to the setup only
        // through `removed`.
        explicit List(FakeDeviceSetup& setup) : setup_(setup), devices_(setup.devices) {}
        uint32_t Enumerate(uint32_t index) override { return index < devices_.size() ? 0 : setup_.endError; }
        uint32_t HardwareIds(uint32_t index, std::vector<std::string>& ids) override {
            ids = devices_.at(index).hardwareIds;
            return 0;
        }
        uint32_t InstanceId(uint32_t index, std::string& id) override {
            id = devices_.at(index).instanceId;
            return 0;
        }
        // An unknown instance ID reports kErrorNoSuchDevinst through `openError` and returns 0,
        // the same split between open and removal errors the other lists make; matching here is
        // exact, case included.
        uint32_t RemoveDevice(const std::string& instanceId, uint32_t& openError, bool& needsReboot) override {
            openError = kErrorNoSuchDevinst;
            for (const FakeDevice& device : devices_) {
                if (device.instanceId != instanceId) continue;
                openError = 0;
                needsReboot = device.removalNeedsReboot;
                if (device.removeError == 0) setup_.removed.push_back(instanceId);
                return device.removeError;
            }
            return 0;
        }

    private:
        FakeDeviceSetup& setup_;
        std::vector<FakeDevice> devices_;
    };
};

}  // namespace qvsky::platform
