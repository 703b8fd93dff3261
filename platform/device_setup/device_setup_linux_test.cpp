// The stand-in device list: the test's lines are the devices; removal takes one out for good.
#include "platform/device_setup/device_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// The state directory points at a temporary folder for this test. Of the three lines, the middle
// one has no '|' fields and is not a device, so the list holds indices 0 and 1 only.
TEST(DeviceSetupLinuxTest, ListsTheStandInDevicesAndRemovesOne) {
    test::TempFolder folder;
    setenv("QVSKY_STATE_DIR", folder.Utf8().c_str(), 1);
    std::ofstream(folder.Utf8("devices")) << "ROOT\\BRINDLECOVE\\0000|ROOT\\BRINDLECOVE\\QVWARDEN;OTHER|reboot\n"
                                          << "not a device line\n"
                                          << "PCI\\VEN_1\\1|PCI\\VEN_1|\n";
    std::unique_ptr<DeviceList> list;
    ASSERT_EQ(SystemDeviceSetup().OpenAllDevices(list), 0u);
    std::vector<std::string> ids;
    std::string instance;
    ASSERT_EQ(list->Enumerate(0), 0u);
    ASSERT_EQ(list->HardwareIds(0, ids), 0u);
    EXPECT_EQ(ids, (std::vector<std::string>{"ROOT\\BRINDLECOVE\\QVWARDEN", "OTHER"}));
    ASSERT_EQ(list->Enumerate(1), 0u);
    ASSERT_EQ(list->InstanceId(1, instance), 0u);
    EXPECT_EQ(instance, "PCI\\VEN_1\\1");
    EXPECT_EQ(list->Enumerate(2), kErrorNoMoreItems);

    uint32_t openError = 1;
    bool reboot = false;
    // The lowercase ID still matches, the line's "reboot" field comes back as `reboot`, and the
    // rewritten file keeps only the PCI line.
    EXPECT_EQ(list->RemoveDevice("root\\brindlecove\\0000", openError, reboot), 0u);
    EXPECT_EQ(openError, 0u);
    EXPECT_TRUE(reboot);
    EXPECT_EQ(ReadWholeFile(folder.Utf8("devices")), std::optional<std::string>("PCI\\VEN_1\\1|PCI\\VEN_1|\n"));
    // Removing the same device again through the same list finds nothing, because removal rereads
    // the file instead of the list opened earlier.
    list->RemoveDevice("ROOT\\BRINDLECOVE\\0000", openError, reboot);
    EXPECT_EQ(openError, kErrorNoSuchDevinst);
    unsetenv("QVSKY_STATE_DIR");
}

}  // namespace
}  // namespace qvsky::platform
