// Every device of the machine (Wine's own, or the stand-in list) can be listed to its end, and a
// device that is not there cannot be opened for removal.
#include "platform/device_setup/device_setup.h"

#include <gtest/gtest.h>

namespace qvsky::platform {
namespace {

TEST(DeviceSetupTest, TheListEndsAndAMissingDeviceIsNotRemoved) {
    std::unique_ptr<DeviceList> list;
    ASSERT_EQ(SystemDeviceSetup().OpenAllDevices(list), 0u);
    uint32_t index = 0;
    uint32_t error = 0;
    while ((error = list->Enumerate(index)) == 0 && index < 10'000) {
        std::string id;
        EXPECT_EQ(list->InstanceId(index, id), 0u);
        EXPECT_FALSE(id.empty());
        ++index;
    }
    EXPECT_EQ(error, kErrorNoMoreItems);
    uint32_t openError = 0;
    bool reboot = true;
    list->RemoveDevice("ROOT\\QVSKYTESTNOSUCHDEVICE\\0000", openError, reboot);
    EXPECT_EQ(openError, kErrorNoSuchDevinst);
}

}  // namespace
}  // namespace qvsky::platform
