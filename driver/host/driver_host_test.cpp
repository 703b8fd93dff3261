// The driver host as a program: it serves the device in the runtime directory, and SIGTERM cancels
// the pending reads, unloads the driver and ends it with 0; a failed DriverEntry ends it non-zero with
// the status written out.
#include "driver/host/driver_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "driver/kernel/device_socket_client.h"
#include "driver/kernel/testing/child_program.h"
#include "driver/testing/loaded_driver.h"
#include "platform/testing/test_support.h"

namespace qvsky::driver_host {
namespace {

using namespace std::chrono_literals;
namespace kernel = qvsky::kernel;

TEST(DriverHostProgramTest, SigtermCancelsPendingReadsUnloadsAndExitsZero) {
    platform::test::TempFolder runtime;
    const std::string socketPath = runtime.Utf8("QVWarden.device");
    const auto host = kernel::test::ChildProgram::Start(QVWARDEN_HOST_PROGRAM, {{"QVSKY_RUNTIME_DIR", runtime.Utf8()}});
    ASSERT_NE(host, nullptr);

    std::shared_ptr<kernel::DeviceClient> client;
    for (int attempt = 0; attempt < 1000 && !client; ++attempt) {
        client = kernel::DeviceClient::Connect(socketPath);
        if (!client) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(client, nullptr);
    const auto counts = client->Control(IOCTL_GET_HASH_COUNTS, nullptr, 0, 8);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(counts->status), STATUS_SUCCESS);
    const auto read = client->Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);
    EXPECT_FALSE(read->Wait(100ms));

    ASSERT_TRUE(host->Stop());
    ASSERT_TRUE(read->Wait(10s));
    ASSERT_TRUE(read->Result().has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(read->Result()->status), STATUS_CANCELLED);

    EXPECT_EQ(host->WaitForExit(10s), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(platform::test::PathFromUtf8(socketPath)));
}

TEST(DriverHostRunTest, FailedDriverEntryEndsNonZeroWithItsStatus) {
    kernel::ResetKernelControls();
    platform::test::TempFolder runtime;
    kernel::FailNextDeviceCreation(STATUS_OBJECT_NAME_INVALID);
    ::testing::internal::CaptureStderr();
    const int exitCode = RunDriverHost(runtime.Utf8("QVWarden.device"), [] { ADD_FAILURE() << "served"; });
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(errors.find("0xC0000033"), std::string::npos) << errors;
    EXPECT_EQ(qvwarden_test::LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
    kernel::ResetKernelControls();
}

}  // namespace
}  // namespace qvsky::driver_host
