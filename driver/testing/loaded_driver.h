// The whole driver loaded through the kernel layer's I/O manager, as the system loads it, for tests
// that go through DriverEntry, the device and unload. The clock is virtual, so the block-event queue's
// limits can be stepped through. Hosted code only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/driver_state.h"
#include "driver/include/qvwarden_device.h"
#include "driver/kernel/host_control.h"
#include "driver/notification_queue.h"
#include "driver/pool_allocator.h"

namespace qvwarden_test {

namespace kernel = qvsky::kernel;

inline const std::string kDeviceName = "\\Device\\QVWarden";
inline const std::string kLinkName = "\\DosDevices\\Global\\QVWarden";

// Well after start-up, so that the rate limit's "last event" of 0 lies far in the past.
inline constexpr ULONGLONG kStartInterruptTime = 36000000000ULL;    // one hour
inline constexpr LONGLONG kStartSystemTime = 133500000000000000LL;  // a day in 2024
inline constexpr ULONGLONG kMillisecond = 10000;
inline constexpr ULONGLONG kSecond = 10000000;

template <typename T>
std::vector<UCHAR> BytesOf(const T& value) {
    std::vector<UCHAR> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

inline size_t LiveDriverBlocks() { return kernel::PoolUsageOf(QVWARDEN_POOL_TAG).liveBlocks; }

// Queues an event as a classify callback would: at DISPATCH_LEVEL.
inline void Block(ULONG64 h1, ULONG64 h2, ULONG direction = BLOCK_DIRECTION_OUTBOUND, ULONG kind = BLOCK_KIND_IP) {
    kernel::RunAtDispatchLevel([&] { QueueBlockNotification(h1, h2, direction, kind); });
}

inline std::vector<_BLOCK_NOTIFICATION> Records(const std::vector<UCHAR>& output) {
    std::vector<_BLOCK_NOTIFICATION> records(output.size() / sizeof(_BLOCK_NOTIFICATION));
    if (!records.empty()) std::memcpy(records.data(), output.data(), records.size() * sizeof(_BLOCK_NOTIFICATION));
    return records;
}

// Loads in SetUp and unloads in TearDown (closing the files it opened first), then checks that the
// driver gave back every block of pool.
class LoadedDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::ResetKernelControls();
        kernel::UseVirtualClock(kStartInterruptTime, kStartSystemTime);
        ASSERT_EQ(LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
        ASSERT_EQ(kernel::LoadDriver(DriverEntry, &driver_), STATUS_SUCCESS);
    }

    void TearDown() override {
        for (PFILE_OBJECT file : files_) kernel::CloseFile(file);
        files_.clear();
        if (driver_ != nullptr) kernel::UnloadDriver(driver_);
        driver_ = nullptr;
        EXPECT_EQ(g_DriverState, nullptr);
        EXPECT_EQ(LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
        EXPECT_EQ(g_PoolBudget, 0);
        kernel::ResetKernelControls();
    }

    PFILE_OBJECT Open() {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(kernel::OpenFile(kLinkName, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
        files_.push_back(file);
        return file;
    }

    void Close(PFILE_OBJECT file) {
        std::erase(files_, file);
        kernel::CloseFile(file);
    }

    kernel::IoResult Control(PFILE_OBJECT file, ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) {
        return kernel::DeviceControl(file, code, input, outputLength);
    }

    // A block-event read that may pend.
    kernel::IoRequestPtr StartRead(PFILE_OBJECT file, ULONG outputLength = 32 * 8) {
        kernel::IoRequestPtr request;
        kernel::SendDeviceControl(file, IOCTL_READ_BLOCK_NOTIFICATIONS, {}, outputLength, nullptr, &request);
        return request;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PFILE_OBJECT> files_;
};

}  // namespace qvwarden_test
