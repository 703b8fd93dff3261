// Load and unload through the kernel layer: the device as the service expects it, the replaced stale
// link, the system probes, and failures at every step of DriverEntry leaving nothing behind.
#include <gtest/gtest.h>

#include "driver/testing/loaded_driver.h"

namespace qvwarden_test {
namespace {

// Each test loads a driver through the simulated kernel layer and checks afterwards that globals,
// objects and pool are gone.
class DriverEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Injected faults and simulated system answers from an earlier test are cleared first; a
        // test that starts with driver pool still live fails at once.
        kernel::ResetKernelControls();
        ASSERT_EQ(LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
    }
    // The controls are reset again so a fault armed but never hit cannot reach the next test.
    void TearDown() override { kernel::ResetKernelControls(); }

    // After a failed load, or after unload.
    static void ExpectNothingLeft() {
        EXPECT_EQ(g_DriverState, nullptr);
        EXPECT_EQ(g_DeviceObject, nullptr);
        EXPECT_FALSE(kernel::FindDevice(kDeviceName).has_value());
        EXPECT_FALSE(kernel::SymbolicLinkTarget(kLinkName).has_value());
        // Every pool block tagged to the driver must be freed; the report lists the ones still
        // live.
        EXPECT_EQ(LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
        // The byte budget counts headers too, so it reaches zero only if each allocation was
        // matched by a free.
        EXPECT_EQ(g_PoolBudget, 0);
    }
};

// The device must match what CreateDeviceAndLink asks for: no extension, secure open, not
// exclusive, a LocalSystem-only SDDL, buffered I/O, and the initializing flag cleared so it can be
// opened.
TEST_F(DriverEntryTest, LoadMakesTheSystemOnlyDeviceAndUnloadTakesEverything) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kernel::LoadDriver(DriverEntry, &driver), STATUS_SUCCESS);

    const auto device = kernel::FindDevice(kDeviceName);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->deviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_UNKNOWN));
    EXPECT_EQ(device->characteristics, static_cast<ULONG>(FILE_DEVICE_SECURE_OPEN));
    EXPECT_FALSE(device->exclusive);
    EXPECT_EQ(device->extensionSize, 0u);
    EXPECT_FALSE(device->hasClassGuid);
    EXPECT_EQ(device->sddl, "D:P(A;;GA;;;SY)");
    EXPECT_NE(device->flags & DO_BUFFERED_IO, 0u);
    EXPECT_EQ(device->flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(kernel::SymbolicLinkTarget(kLinkName), kDeviceName);

    PDRIVER_STATE state = g_DriverState;
    ASSERT_NE(state, nullptr);
    // FilteringActive is 1 only when AddFilterObjects committed the engine objects during the
    // load.
    EXPECT_EQ(state->FilteringActive, 1);
    EXPECT_EQ(state->Unloading, 0);
    EXPECT_EQ(state->RuleCapacity, QVWARDEN_RULE_CAPACITY);
    EXPECT_NE(state->CurrentStore, nullptr);
    EXPECT_NE(state->NotificationQueue, nullptr);
    EXPECT_TRUE(state->LookasideReady);
    EXPECT_TRUE(state->QuicStateReady);

    kernel::UnloadDriver(driver);
    ExpectNothingLeft();
}

// A link that already points elsewhere makes the first IoCreateSymbolicLink collide;
// CreateDeviceAndLink deletes it and links again, so the link must end at the new device.
TEST_F(DriverEntryTest, StaleLinkFromAnEarlierLoadIsReplaced) {
    ASSERT_EQ(kernel::CreateStaleSymbolicLink(kLinkName, "\\Device\\QVWardenOld"), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kernel::LoadDriver(DriverEntry, &driver), STATUS_SUCCESS);
    EXPECT_EQ(kernel::SymbolicLinkTarget(kLinkName), kDeviceName);
    kernel::UnloadDriver(driver);
    ExpectNothingLeft();
}

// For the device step the creation fails outright. For the link step CreateDeviceAndLink deletes
// the device it had just made. Either way DriverEntry returns the injected status unchanged.
TEST_F(DriverEntryTest, DeviceOrLinkFailureIsReturnedAndLeavesNothing) {
    struct Case {
        const char* name;
        void (*inject)(NTSTATUS);
    };
    // FailNextSymbolicLink hits the first link attempt, which is not one of the two statuses that
    // trigger a retry.
    for (const Case& c : {Case{"device", kernel::FailNextDeviceCreation}, Case{"link", kernel::FailNextSymbolicLink}}) {
        SCOPED_TRACE(c.name);
        c.inject(STATUS_OBJECT_NAME_INVALID);
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(kernel::LoadDriver(DriverEntry, &driver), STATUS_OBJECT_NAME_INVALID);
        ExpectNothingLeft();
    }
}

// Fails each pool allocation of DriverEntry in turn, until a load gets through.
TEST_F(DriverEntryTest, EveryAllocationFailureLeavesNothing) {
    int failures = 0;
    for (ULONGLONG n = 1;; ++n) {
        SCOPED_TRACE(n);
        // The fault is armed relative to the attempts made so far, so n counts allocations from
        // the start of this load only.
        kernel::FailPoolAllocationNumber(kernel::PoolAllocationAttempts() + n);
        PDRIVER_OBJECT driver = nullptr;
        const NTSTATUS status = kernel::LoadDriver(DriverEntry, &driver);
        // The fault is cleared before unload or the next round, so teardown never fails an
        // allocation.
        kernel::ClearPoolFaults();
        if (NT_SUCCESS(status)) {
            kernel::UnloadDriver(driver);
            ExpectNothingLeft();
            break;
        }
        ++failures;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        ExpectNothingLeft();
        // Bounds the loop in case a load never gets through.
        ASSERT_LT(n, 100u);
    }
    // State, rule table, queue, store record and its four filters at least.
    EXPECT_GE(failures, 8);
}

// Each row sets the OS version, whether the query routine exists, and the zeroing answer, then
// checks the pool type, the MDL flags and the zeroing flag that ProbeSystem chose.
TEST_F(DriverEntryTest, SystemProbesChoosePoolAndZeroing) {
    struct Case {
        const char* name;
        kernel::OsVersion version;
        bool hasQueryRoutine;
        NTSTATUS zeroingStatus;
        UCHAR zeroing;
        POOL_TYPE poolType;
        ULONG mdlFlags;
        BOOLEAN systemZeroes;
    };
    const NTSTATUS ok = STATUS_SUCCESS;
    // A failed zeroing query, or no routine at all, leaves zeroing off even when the answer byte
    // is 1. A failed version query counts as 5.0, so execute-disabled pool is not used even on
    // 10.0.
    const std::vector<Case> cases = {
        {"10.0, zeroing", {10, 0, 19045, NTDDI_WIN10_VB, ok}, true, ok, 1, NonPagedPoolNx, MdlMappingNoExecute, TRUE},
        {"6.2, zeroing query fails",
         {6, 2, 9200, NTDDI_WIN8, ok},
         true,
         STATUS_INVALID_PARAMETER,
         1,
         NonPagedPoolNx,
         MdlMappingNoExecute,
         FALSE},
        {"6.1, no query routine", {6, 1, 7601, NTDDI_WIN7, ok}, false, ok, 1, NonPagedPool, 0, FALSE},
        {"version query fails: taken as 5.0",
         {10, 0, 19045, NTDDI_WIN10_VB, STATUS_UNSUCCESSFUL},
         true,
         ok,
         0,
         NonPagedPool,
         0,
         FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per row so one row's version or routine does not carry into the next.
        kernel::ResetKernelControls();
        kernel::SetOsVersion(c.version);
        kernel::SetSystemRoutine("NtQuerySystemInformation",
                                 c.hasQueryRoutine ? kernel::DefaultNtQuerySystemInformation() : nullptr);
        kernel::SetPoolZeroingAnswer(c.zeroingStatus, c.zeroing);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(kernel::LoadDriver(DriverEntry, &driver), STATUS_SUCCESS);
        EXPECT_EQ(g_DefaultNonPagedPoolType, c.poolType);
        EXPECT_EQ(g_MdlMappingFlags, c.mdlFlags);
        EXPECT_EQ(g_SystemZeroesPool, c.systemZeroes);
        kernel::UnloadDriver(driver);
        ExpectNothingLeft();
    }
}

TEST_F(DriverEntryTest, EntryAgainReplacesWhatTheEarlierOneBuilt) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kernel::LoadDriver(DriverEntry, &driver), STATUS_SUCCESS);
    const size_t blocks = LiveDriverBlocks();

    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QVWarden");
    // A second DriverEntry on a loaded driver tears down and frees the first state before building
    // anew; the registry path is ignored.
    ASSERT_EQ(DriverEntry(driver, &registryPath), STATUS_SUCCESS);
    EXPECT_EQ(kernel::Devices().size(), 1u);
    // The same number of live blocks shows the earlier state's blocks were freed, not kept beside
    // the new ones.
    EXPECT_EQ(LiveDriverBlocks(), blocks);
    EXPECT_EQ(g_DriverState->FilteringActive, 1);

    kernel::UnloadDriver(driver);
    ExpectNothingLeft();
}

}  // namespace
}  // namespace qvwarden_test
