// The driver's start and stop: the global state, the order in which DriverEntry builds the parts and
// the one teardown that both unload and a failed start use, so that a failed start leaves nothing.
#include "driver/driver_state.h"
#include "driver/filtering_registration.h"
#include "driver/notification_queue.h"
#include "driver/policy_store.h"
#include "driver/pool_allocator.h"
#include "driver/quic_state.h"
#include "driver/rule_table.h"

DRIVER_STATE* volatile g_DriverState = NULL;
PDEVICE_OBJECT g_DeviceObject = NULL;
volatile LONG g_InFlightCallbacks = 0;
volatile LONG g_StoreGeneration = 0;
volatile LONG64 g_PoolBudget = 0;
POOL_TYPE g_DefaultNonPagedPoolType = NonPagedPool;
ULONG g_MdlMappingFlags = 0;
BOOLEAN g_SystemZeroesPool = FALSE;

namespace {

#define QVWARDEN_DEVICE_NAME L"\\Device\\QVWarden"
#define QVWARDEN_LINK_NAME L"\\DosDevices\\Global\\QVWarden"
// LocalSystem only, and nothing inherited: the service is the device's one client.
#define QVWARDEN_DEVICE_SDDL L"D:P(A;;GA;;;SY)"

constexpr ULONG kSystemPoolZeroingInformation = 227;
constexpr LONG64 kDrainWaitSlice = -1000000;  // 100 ms, relative

typedef NTSTATUS(NTAPI* QUERY_SYSTEM_INFORMATION)(ULONG SystemInformationClass, PVOID SystemInformation,
                                                  ULONG SystemInformationLength, PULONG ReturnLength);

// Learns what the running system offers: whether it zero-fills pool itself, and whether it has
// no-execute non-paged pool (6.2 and later).
VOID ProbeSystem(VOID) {
    g_SystemZeroesPool = FALSE;
    g_DefaultNonPagedPoolType = NonPagedPool;
    g_MdlMappingFlags = 0;

    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!NT_SUCCESS(RtlGetVersion(&version))) {
        version.dwMajorVersion = 5;
        version.dwMinorVersion = 0;
    }

    UNICODE_STRING routineName;
    RtlInitUnicodeString(&routineName, L"NtQuerySystemInformation");
    QUERY_SYSTEM_INFORMATION query = (QUERY_SYSTEM_INFORMATION)MmGetSystemRoutineAddress(&routineName);
    if (query != NULL) {
        UCHAR zeroes = 0;
        ULONG returned = 0;
        if (NT_SUCCESS(query(kSystemPoolZeroingInformation, &zeroes, sizeof(zeroes), &returned)) && zeroes != 0) {
            g_SystemZeroesPool = TRUE;
        }
    }

    if (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)) {
        g_DefaultNonPagedPoolType = NonPagedPoolNx;
        g_MdlMappingFlags |= MdlMappingNoExecute;
    }
}

VOID DeleteDeviceAndLink(VOID) {
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(QVWARDEN_LINK_NAME);
    IoDeleteSymbolicLink(&linkName);
    if (g_DeviceObject != NULL) {
        IoDeleteDevice(g_DeviceObject);
        g_DeviceObject = NULL;
    }
}

// Classify and BFE callbacks leave through a counter; the last one out while unloading sets the drain
// event. The event is cleared before the counter is tested again, so a set in between is not lost.
VOID WaitForInFlightCallbacks(PDRIVER_STATE state) {
    while (ReadNoFence(&g_InFlightCallbacks) != 0) {
        KeClearEvent(&state->DrainEvent);
        if (ReadNoFence(&g_InFlightCallbacks) == 0) break;
        LARGE_INTEGER timeout;
        timeout.QuadPart = kDrainWaitSlice;
        KeWaitForSingleObject(&state->DrainEvent, Executive, KernelMode, FALSE, &timeout);
    }
}

VOID FreeDriverState(VOID) {
    PDRIVER_STATE state = (PDRIVER_STATE)InterlockedExchangePointer((PVOID volatile*)&g_DriverState, NULL);
    PoolFree(state);
}

// The device, its SDDL and its link. A stale link left by an earlier load is replaced once.
NTSTATUS CreateDeviceAndLink(PDRIVER_OBJECT driverObject) {
    UNICODE_STRING deviceName = RTL_CONSTANT_STRING(QVWARDEN_DEVICE_NAME);
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(QVWARDEN_LINK_NAME);
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(QVWARDEN_DEVICE_SDDL);
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDeviceSecure(driverObject, 0, &deviceName, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                           FALSE, &sddl, NULL, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;

    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (status == STATUS_OBJECT_NAME_EXISTS || status == STATUS_OBJECT_NAME_COLLISION) {
        IoDeleteSymbolicLink(&linkName);
        status = IoCreateSymbolicLink(&linkName, &deviceName);
        // "Exists" is an informational status: as a result of DriverEntry it would read as success.
        if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_OBJECT_NAME_COLLISION;
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    g_DeviceObject = device;
    return STATUS_SUCCESS;
}

}  // namespace

VOID TeardownDriverState(BOOLEAN unregisterFiltering, BOOLEAN deleteDevice) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) {
        if (deleteDevice) DeleteDeviceAndLink();
        return;
    }
    InterlockedExchange(&state->Unloading, 1);
    InterlockedExchange(&state->FilteringActive, 0);

    if (unregisterFiltering) UnregisterFilteringPlatform();
    WaitForInFlightCallbacks(state);

    RuleTableFree();
    PolicyStoreTeardown();
    NotificationQueueDestroy(
        (PNOTIFICATION_QUEUE)InterlockedExchangePointer((PVOID volatile*)&state->NotificationQueue, NULL));

    if (deleteDevice) DeleteDeviceAndLink();

    if (state->LookasideReady) {
        ExDeleteNPagedLookasideList(&state->StreamBufferLookaside);
        state->LookasideReady = FALSE;
    }

    QuicStateTeardown();
}

VOID DriverUnload(PDRIVER_OBJECT driverObject) {
    UNREFERENCED_PARAMETER(driverObject);
    TeardownDriverState(TRUE, TRUE);
    FreeDriverState();
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    UNREFERENCED_PARAMETER(registryPath);
    NTSTATUS status;
    BOOLEAN deviceCreated = FALSE;
    BOOLEAN filteringRegistered = FALSE;
    PDRIVER_STATE state;
    PNOTIFICATION_QUEUE queue;
    PPOLICY_STORE store = NULL;

    ProbeSystem();

    // A state or device left by an earlier initialisation goes completely before anything is built.
    if (g_DriverState != NULL) {
        TeardownDriverState(TRUE, TRUE);
        FreeDriverState();
    }
    if (g_DeviceObject != NULL) DeleteDeviceAndLink();

    g_PoolBudget = 0;
    state = (PDRIVER_STATE)PoolAllocate(sizeof(DRIVER_STATE));
    if (state == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    g_InFlightCallbacks = 0;
    KeInitializeEvent(&state->DrainEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&state->StoreReleaseEvent, NotificationEvent, TRUE);
    KeInitializeMutex(&state->EngineMutex, 0);
    ExInitializeRundownProtection(&state->StoreRundown);
    g_DriverState = state;
    driverObject->DriverUnload = DriverUnload;

    status = RuleTableInitialize();
    if (!NT_SUCCESS(status)) goto Fail;

    ExInitializeNPagedLookasideList(&state->StreamBufferLookaside, NULL, NULL,
                                    g_DefaultNonPagedPoolType == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0,
                                    STREAM_BUFFER_SIZE, QVWARDEN_POOL_TAG, 0);
    state->LookasideReady = TRUE;

    InitializeListHead(&state->QuicStateList);
    KeInitializeSpinLock(&state->QuicStateLock);
    state->QuicStateCount = 0;
    state->QuicStateReady = TRUE;

    queue = NotificationQueueCreate();
    if (queue == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Fail;
    }
    state->NotificationQueue = queue;

    status = PolicyStoreCreate(&store);
    if (!NT_SUCCESS(status)) goto Fail;
    state->CurrentStore = store;

    status = CreateDeviceAndLink(driverObject);
    if (!NT_SUCCESS(status)) goto Fail;
    deviceCreated = TRUE;

    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;

    filteringRegistered = TRUE;  // a failed registration may have left parts behind
    status = RegisterFilteringPlatform();
    if (!NT_SUCCESS(status)) goto Fail;

    return STATUS_SUCCESS;

Fail:
    TeardownDriverState(filteringRegistered, deviceCreated);
    FreeDriverState();
    return status;
}
