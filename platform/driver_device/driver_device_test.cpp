// The driver device on the backend of this build: without a driver the open fails with
// ERROR_FILE_NOT_FOUND, and a request record's event and cancel answer alike on both backends.
#include "platform/driver_device/driver_device.h"

#include <gtest/gtest.h>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

using namespace std::chrono_literals;

TEST(DriverDeviceTest, ADeviceThatNoDriverServesFailsToOpenWithFileNotFound) {
    uint32_t error = 0;
    const auto device = SystemDriverDevices().Open("\\\\.\\" + test::UniqueName("QVWardenMissing"), error);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
}

TEST(DriverDeviceTest, ARequestsEventIsSignalledAndResetAndNothingIsThereToCancel) {
    uint32_t error = 1;
    const auto request = SystemDriverDevices().NewRequest(error);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(request->Wait(10ms), kWaitTimeout);
    request->Signal();
    EXPECT_EQ(request->Wait(10ms), 0u);
    EXPECT_EQ(request->Wait(0ms), 0u);  // manual reset: it stays signalled
    request->Reset();
    EXPECT_EQ(request->Wait(0ms), kWaitTimeout);
    EXPECT_EQ(request->Cancel(), kErrorNotFound);
}

}  // namespace
}  // namespace qvsky::platform
