// The I/O manager stand-in, driven through a small test driver: device and link creation with
// failure injection, buffered I/O, access checks, pended requests completed on another thread,
// cancellation through the cancel routine, and the request protocol checks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "driver/kernel/host_control.h"

namespace qvsky::kernel {
namespace {

// ECHO and PEND need FILE_READ_ACCESS and FAIL needs FILE_WRITE_ACCESS, so a read-only file can
// send only the first two. For example, ECHO is (0x8000 << 16) | (1 << 14) | (0x900 << 2) | 0 =
// 0x80006400.
constexpr ULONG IOCTL_TEST_ECHO = CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG IOCTL_TEST_PEND = CTL_CODE(0x8000, 0x901, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG IOCTL_TEST_FAIL = CTL_CODE(0x8000, 0x902, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// Names as text, for the host-side queries and OpenFile.
const char kDeviceName[] = "\\Device\\KernelTest";
const char kLinkName[] = "\\DosDevices\\Global\\KernelTest";

// The same names as counted strings, for the driver's own calls; they must match kDeviceName and
// kLinkName.
UNICODE_STRING g_deviceName = RTL_CONSTANT_STRING(L"\\Device\\KernelTest");
UNICODE_STRING g_linkName = RTL_CONSTANT_STRING(L"\\DosDevices\\Global\\KernelTest");
// The load test expects this text to be recorded on the device exactly as given.
UNICODE_STRING g_sddl = RTL_CONSTANT_STRING(L"D:P(A;;GA;;;SY)");
// Set by TestDriverEntry and deleted by TestDriverUnload.
PDEVICE_OBJECT g_device;
// Guards g_pending. It is always taken after the I/O cancel spin lock (in Pend, TakePending and
// CancelPending), never before it.
KSPIN_LOCK g_queueLock;
LIST_ENTRY g_pending;
// Counts calls that reached the driver, so a test can show that a refusal happened before
// dispatch.
std::atomic<int> g_deviceControls;

// --- The test driver: completes create and close, echoes, fails, and queues reads it can cancel. ---

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    // Returns the status it completed with, so a dispatch routine can return it directly: the
    // protocol check faults when the returned status differs from the completed one. The IRP is
    // not read after IoCompleteRequest.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Entered holding the cancel spin lock, and so already at DISPATCH_LEVEL; hence the AtDpcLevel
// acquire. The cancel lock goes back to Irp->CancelIrql before completing, because a cancel
// routine that returns holding it is a fault.
VOID CancelPending(PDEVICE_OBJECT, PIRP irp) {
    KeAcquireSpinLockAtDpcLevel(&g_queueLock);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLockFromDpcLevel(&g_queueLock);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

// The Cancel check and the routine install happen under the cancel spin lock. IoCancelIrp calls
// routines holding that lock, so a cancel is either seen here or meets the installed
// CancelPending.
NTSTATUS Pend(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    IoSetCancelRoutine(irp, CancelPending);
    KeAcquireSpinLockAtDpcLevel(&g_queueLock);
    InsertTailList(&g_pending, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLockFromDpcLevel(&g_queueLock);
    // Marked before the cancel spin lock is released. CancelPending and TakePending both need that
    // lock, so no other thread can complete the IRP before it is marked.
    IoMarkIrpPending(irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// Takes queued requests (of one file, or the oldest one) whose cancel routine can still be taken away.
void TakePending(PFILE_OBJECT file, bool oldestOnly, LIST_ENTRY* taken) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    KeAcquireSpinLockAtDpcLevel(&g_queueLock);
    for (PLIST_ENTRY entry = g_pending.Flink; entry != &g_pending;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if ((file == NULL || IoGetCurrentIrpStackLocation(irp)->FileObject == file) &&
            IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InsertTailList(taken, &irp->Tail.Overlay.ListEntry);
            if (oldestOnly) break;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&g_queueLock);
    IoReleaseCancelSpinLock(irql);
}

// Completes the oldest queued request with one byte of output, as an event arriving would.
void CompleteOldestPending(UCHAR value) {
    // ASSERT_FALSE returns from this function when nothing is queued. The byte fits because every
    // pended test request asks for 32 output bytes, and information 1 makes the caller's output
    // exactly {value}.
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    TakePending(NULL, true, &taken);
    ASSERT_FALSE(IsListEmpty(&taken));
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)[0] = value;
    Complete(irp, STATUS_SUCCESS, 1);
}

// On cleanup, this file's queued requests are cancelled. CloseFile waits for all of a file's
// requests to complete before it sends close, so pended requests left in the queue would stall the
// close.
NTSTATUS DispatchSimple(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLEANUP) {
        LIST_ENTRY taken;
        InitializeListHead(&taken);
        TakePending(IoGetCurrentIrpStackLocation(irp)->FileObject, false, &taken);
        while (!IsListEmpty(&taken)) {
            Complete(CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
        }
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

// With buffered I/O the input is read from the same system buffer the output goes to.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    ++g_deviceControls;
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto* input = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_TEST_ECHO:
            // The first input byte says how many bytes of the system buffer to hand back.
            return Complete(irp, STATUS_SUCCESS, input[0]);
        case IOCTL_TEST_PEND:
            return Pend(irp);
        case IOCTL_TEST_FAIL:
            // Writes two bytes and reports information 2 with an error status, so any 0xEE
            // reaching the caller would show that error results were copied back.
            RtlFillMemory(irp->AssociatedIrp.SystemBuffer, 2, 0xEE);
            return Complete(irp, STATUS_INVALID_PARAMETER, 2);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Removes the link before the device, the reverse of creation, leaving nothing for UnloadDriver's
// check.
VOID TestDriverUnload(PDRIVER_OBJECT) {
    IoDeleteSymbolicLink(&g_linkName);
    IoDeleteDevice(g_device);
}

// The queue is reinitialised on every load because the globals outlive each test's driver.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    KeInitializeSpinLock(&g_queueLock);
    InitializeListHead(&g_pending);
    NTSTATUS status = IoCreateDeviceSecure(driver, 0, &g_deviceName, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                           FALSE, &g_sddl, NULL, &g_device);
    // A device failure returns with nothing created. A link failure deletes the device first, so a
    // failed load leaves no device behind.
    if (!NT_SUCCESS(status)) return status;
    // The load test expects the flags to be exactly DO_BUFFERED_IO.
    g_device->Flags |= DO_BUFFERED_IO;
    status = IoCreateSymbolicLink(&g_linkName, &g_deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_device);
        return status;
    }
    // Dispatch routines are installed only once both objects exist.
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchSimple;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSimple;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSimple;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverUnload = TestDriverUnload;
    return STATUS_SUCCESS;
}

// --- Tests ---

class IoManagerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LoadDriver(TestDriverEntry, &driver_), STATUS_SUCCESS); }
    // Files are closed before unloading, as UnloadDriver requires. driver_ is NULL when the test
    // has already unloaded the driver itself.
    void TearDown() override {
        for (PFILE_OBJECT file : files_) CloseFile(file);
        if (driver_ != NULL) UnloadDriver(driver_);
        ResetKernelControls();
    }

    // Each file is recorded for TearDown to close. EXPECT rather than ASSERT is used because the
    // helper returns a value.
    PFILE_OBJECT Open(ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
        PFILE_OBJECT file = NULL;
        EXPECT_EQ(OpenFile(kLinkName, access, &file), STATUS_SUCCESS);
        files_.push_back(file);
        return file;
    }

    PDRIVER_OBJECT driver_ = NULL;
    std::vector<PFILE_OBJECT> files_;
};

TEST_F(IoManagerTest, LoadMakesTheDeviceAndLinkAndUnloadRemovesThem) {
    const std::optional<DeviceRecord> device = FindDevice(kDeviceName);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->deviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
    EXPECT_EQ(device->characteristics, (ULONG)FILE_DEVICE_SECURE_OPEN);
    EXPECT_EQ(device->sddl, "D:P(A;;GA;;;SY)");
    EXPECT_EQ(device->flags, (ULONG)DO_BUFFERED_IO);
    EXPECT_EQ(SymbolicLinkTarget(kLinkName), std::optional<std::string>(kDeviceName));

    UnloadDriver(driver_);
    // Prevents TearDown from unloading a second time.
    driver_ = NULL;
    EXPECT_TRUE(Devices().empty());
    EXPECT_EQ(SymbolicLinkTarget(kLinkName), std::nullopt);
}

struct LoadFailureCase {
    const char* name;
    void (*arrange)();
    NTSTATUS status;
};

// Not derived from IoManagerTest: a driver loaded in SetUp would already own the device and link,
// and the load under test would collide.
class LoadFailureTest : public testing::TestWithParam<LoadFailureCase> {
protected:
    void TearDown() override { ResetKernelControls(); }
};

TEST_P(LoadFailureTest, FailsAndLeavesNothing) {
    // Arranges the fault before the load, since each injection affects only the next creation.
    GetParam().arrange();
    PDRIVER_OBJECT driver;
    EXPECT_EQ(LoadDriver(TestDriverEntry, &driver), GetParam().status);
    // A failed load must hand back no driver object.
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(FindDevice(kDeviceName), std::nullopt);
}

// The stale link makes IoCreateSymbolicLink collide after the device already exists, which tests
// the entry's deletion of the device.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailureTest,
    testing::Values(LoadFailureCase{"DeviceCreation", [] { FailNextDeviceCreation(STATUS_INSUFFICIENT_RESOURCES); },
                                    STATUS_INSUFFICIENT_RESOURCES},
                    LoadFailureCase{"LinkCreation", [] { FailNextSymbolicLink(STATUS_ACCESS_DENIED); },
                                    STATUS_ACCESS_DENIED},
                    LoadFailureCase{"StaleLink", [] { CreateStaleSymbolicLink(kLinkName, "\\Device\\Old"); },
                                    STATUS_OBJECT_NAME_COLLISION}),
    [](const testing::TestParamInfo<LoadFailureCase>& param) { return std::string(param.param.name); });

struct BufferedCase {
    const char* name;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
    std::vector<UCHAR> output;
};

class BufferedIoTest : public IoManagerTest, public testing::WithParamInterface<BufferedCase> {};

// The system buffer holds the input, then stale bytes up to max(input, output); `information` bytes
// go back to the caller unless the status is an error.
TEST_P(BufferedIoTest, CopiesBackInformationBytes) {
    const BufferedCase& c = GetParam();
    // For input {2,9,9,9} and output length 2, information 2 returns {2,9}: the buffer is 4 bytes,
    // but only information bytes are copied back.
    const IoResult result = DeviceControl(Open(), c.code, c.input, c.outputLength);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedIoTest,
    testing::Values(BufferedCase{"InputComesBack", IOCTL_TEST_ECHO, {3, 1, 2}, 8, STATUS_SUCCESS, {3, 1, 2}},
                    BufferedCase{
                        "UnwrittenOutputIsStale", IOCTL_TEST_ECHO, {4, 1}, 8, STATUS_SUCCESS, {4, 1, 0xCC, 0xCC}},
                    BufferedCase{"InputLongerThanOutput", IOCTL_TEST_ECHO, {2, 9, 9, 9}, 2, STATUS_SUCCESS, {2, 9}},
                    BufferedCase{"ErrorCopiesNothing", IOCTL_TEST_FAIL, {}, 4, STATUS_INVALID_PARAMETER, {}}),
    [](const testing::TestParamInfo<BufferedCase>& param) { return std::string(param.param.name); });

TEST_F(IoManagerTest, RequiredAccessIsCheckedBeforeTheDriver) {
    // FILE_READ_DATA alone grants read access only.
    PFILE_OBJECT readOnly = Open(FILE_READ_DATA);
    g_deviceControls = 0;
    // FAIL needs write access, so the request is refused and the counter staying at 0 shows the
    // driver never saw it.
    EXPECT_EQ(DeviceControl(readOnly, IOCTL_TEST_FAIL, {}, 4).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(g_deviceControls, 0);
    // Input {0} makes ECHO report zero bytes of information.
    EXPECT_EQ(DeviceControl(readOnly, IOCTL_TEST_ECHO, std::vector<UCHAR>{0}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(g_deviceControls, 1);
    PFILE_OBJECT missing;
    EXPECT_EQ(OpenFile("\\Device\\Missing", GENERIC_READ, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoManagerTest, PendedRequestIsReportedWhenAnotherThreadCompletesIt) {
    IoResult seen;
    std::thread::id completedOn;
    // Receives the request handle so the test can poll and wait on it.
    IoRequestPtr request;
    EXPECT_EQ(SendDeviceControl(
                  Open(), IOCTL_TEST_PEND, {}, 32,
                  [&](const IoResult& result) {
                      seen = result;
                      completedOn = std::this_thread::get_id();
                  },
                  &request),
              STATUS_PENDING);
    EXPECT_FALSE(IsCompleted(request));
    // Completion happens on this thread, so the callback runs on it too; the test checks this with
    // completerId.
    std::thread completer([] { CompleteOldestPending(7); });
    const std::thread::id completerId = completer.get_id();
    // Joined before waiting, so completion has already run on the completer thread.
    completer.join();
    EXPECT_EQ(WaitForCompletion(request).status, STATUS_SUCCESS);
    EXPECT_EQ(seen.output, std::vector<UCHAR>{7});
    EXPECT_EQ(completedOn, completerId);
}

TEST_F(IoManagerTest, CancelCallsTheCancelRoutineOnce) {
    IoRequestPtr request;
    ASSERT_EQ(SendDeviceControl(Open(), IOCTL_TEST_PEND, {}, 32, nullptr, &request), STATUS_PENDING);
    // TRUE because Pend installed CancelPending, which completes the request with
    // STATUS_CANCELLED.
    EXPECT_TRUE(CancelRequest(request));
    EXPECT_EQ(WaitForCompletion(request).status, STATUS_CANCELLED);
    EXPECT_TRUE(IrpOf(request)->Cancel);
    // FALSE once the request has completed.
    EXPECT_FALSE(CancelRequest(request));
    // The cancel spin lock was released back to the level saved in CancelIrql, which here is
    // PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IoManagerTest, CancelRacingCompletionCompletesOnce) {
    PFILE_OBJECT file = Open();
    // Each round lets the canceller and TakePending race for the cancel routine. Whichever takes
    // it completes the request, and the other finds nothing, so the callback counts exactly one
    // completion.
    for (int i = 0; i < 200; ++i) {
        std::atomic<int> completions{0};
        IoRequestPtr request;
        ASSERT_EQ(SendDeviceControl(
                      file, IOCTL_TEST_PEND, {}, 32, [&](const IoResult&) { ++completions; }, &request),
                  STATUS_PENDING);
        std::thread canceller([&request] { CancelRequest(request); });
        LIST_ENTRY taken;
        InitializeListHead(&taken);
        TakePending(NULL, true, &taken);
        if (!IsListEmpty(&taken)) {
            Complete(CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry), STATUS_SUCCESS, 0);
        }
        canceller.join();
        WaitForCompletion(request);
        EXPECT_EQ(completions, 1);
    }
}

TEST_F(IoManagerTest, ClosingAFileEndsOnlyItsOwnPendedRequests) {
    PFILE_OBJECT first = Open();
    PFILE_OBJECT second = Open();
    IoRequestPtr firstRequest, secondRequest;
    ASSERT_EQ(SendDeviceControl(first, IOCTL_TEST_PEND, {}, 32, nullptr, &firstRequest), STATUS_PENDING);
    ASSERT_EQ(SendDeviceControl(second, IOCTL_TEST_PEND, {}, 32, nullptr, &secondRequest), STATUS_PENDING);
    CloseFile(first);
    // Dropped from files_ so TearDown does not close it twice; the second file's pended request
    // ends in TearDown's close.
    files_.erase(files_.begin());
    EXPECT_EQ(WaitForCompletion(firstRequest).status, STATUS_CANCELLED);
    EXPECT_FALSE(IsCompleted(secondRequest));
}

// A completion callback still running on another thread keeps the file open: a close that overtook it
// would let the callback's work (the device socket's reply) come after the close.
TEST_F(IoManagerTest, CloseWaitsForACompletionCallbackOnAnotherThread) {
    PFILE_OBJECT file = Open();
    // The closer thread closes this file itself, so TearDown must not.
    files_.clear();
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    IoRequestPtr request;
    ASSERT_EQ(SendDeviceControl(
                  file, IOCTL_TEST_PEND, {}, 32,
                  [&entered, released](const IoResult&) {
                      // Signals that the callback is running, then holds it until release.
                      entered.set_value();
                      released.wait();
                  },
                  &request),
              STATUS_PENDING);
    std::thread completer([] { CompleteOldestPending(7); });
    entered.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CloseFile(file);
        closed = true;
    });
    // Gives the closer a window to finish too early; closed must still be false while the callback
    // is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed);
    release.set_value();
    completer.join();
    closer.join();
    EXPECT_TRUE(closed);
}

struct ProtocolCase {
    const char* name;
    PDRIVER_DISPATCH dispatch;
    // A regular expression for EXPECT_DEATH, so parentheses and the question mark are escaped.
    const char* message;
};

const ProtocolCase kProtocolCases[] = {
    {"PendingWithoutMark", [](PDEVICE_OBJECT, PIRP) -> NTSTATUS { return STATUS_PENDING; },
     "returned STATUS_PENDING without IoMarkIrpPending"},
    {"ReturnWithoutCompleting", [](PDEVICE_OBJECT, PIRP) -> NTSTATUS { return STATUS_SUCCESS; },
     "returned 0x0 without completing the request"},
    {"CompletedTwice",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         Complete(irp, STATUS_SUCCESS, 0);
         return Complete(irp, STATUS_SUCCESS, 0);
     },
     "is not an outstanding request \\(completed twice\\?\\)"},
    {"CompletedWithCancelRoutineSet",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         IoSetCancelRoutine(irp, CancelPending);
         return Complete(irp, STATUS_SUCCESS, 0);
     },
     "completed with its cancel routine still set"},
    {"CompletedWithPendingStatus",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         Complete(irp, STATUS_PENDING, 0);
         return STATUS_SUCCESS;
     },
     "completed with STATUS_PENDING"},
    {"StatusDiffersFromCompletion",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         Complete(irp, STATUS_SUCCESS, 0);
         return STATUS_INVALID_PARAMETER;
     },
     "returned 0xC000000D but completed the request with 0x0"},
    {"InformationBeyondOutput",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         // Output length 4 in the test, so information 5 is one byte beyond it.
         return Complete(irp, STATUS_SUCCESS,
                         IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength + 1);
     },
     "information 5 exceeds the output length 4"},
    {"ReturnAtDispatchLevel",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         KIRQL old;
         // DISPATCH_LEVEL is IRQL 2 in the expected message; the raise is never undone before
         // returning.
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         return Complete(irp, STATUS_SUCCESS, 0);
     },
     "returned at IRQL 2"},
    {"CancelRoutineKeepsTheCancelLock",
     [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
         IoMarkIrpPending(irp);
         // This cancel routine completes without releasing the cancel spin lock.
         IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) { Complete(cancelled, STATUS_CANCELLED, 0); });
         IoCancelIrp(irp);
         return STATUS_PENDING;
     },
     "cancel routine returned holding the cancel spin lock"},
};

class RequestProtocolTest : public IoManagerTest, public testing::WithParamInterface<ProtocolCase> {};

TEST_P(RequestProtocolTest, BreachStopsWithItsReason) {
    // The threadsafe style re-executes the test binary for the death test, which suits a process
    // that may already run other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PFILE_OBJECT file = Open();
    // Swapped after Open, so the create request still goes through DispatchSimple.
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GetParam().dispatch;
    EXPECT_DEATH(DeviceControl(file, IOCTL_TEST_ECHO, std::vector<UCHAR>{0}, 4), GetParam().message);
    // Restored so the driver object holds the test driver's routine again after the death test.
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestProtocolTest, testing::ValuesIn(kProtocolCases),
                         [](const testing::TestParamInfo<ProtocolCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qvsky::kernel
