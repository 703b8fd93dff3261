// The driver's one global state record and the globals beside it. The record lives from DriverEntry to
// unload; every path that may run during teardown tests `Unloading` before it touches the parts.
#pragma once

#include "driver/kernel/kernel.h"

struct _POLICY_STORE;        // policy_store.h
struct _NOTIFICATION_QUEUE;  // notification_queue.h
struct _RULE_SLOT;           // rule_table.h

// Size of the entries of the stream-buffer lookaside list.
inline constexpr SIZE_T STREAM_BUFFER_SIZE = 16389;

typedef struct _DRIVER_STATE {
    volatile LONG FilteringActive;  // the filtering-platform objects are in place
    volatile LONG Unloading;        // set first by teardown, never cleared
    HANDLE EngineHandle;
    HANDLE BfeSubscriptionHandle;
    KMUTEX EngineMutex;  // serialises opening, closing and re-adding the filtering-engine objects
    UCHAR ObjectsAdded;
    UCHAR CalloutsRegistered;
    UINT32 CalloutIds[8];
    struct _POLICY_STORE* volatile CurrentStore;
    struct _NOTIFICATION_QUEUE* volatile NotificationQueue;
    KEVENT DrainEvent;         // set when the last in-flight callback leaves while unloading
    KEVENT StoreReleaseEvent;  // set when a retired store's last reference goes
    volatile LONG IpItems;
    volatile LONG DomainItems;
    volatile LONG LiveRules;
    volatile LONG BlockRules;
    volatile LONG AllowRules;
    volatile LONG ClearInProgress;
    struct _RULE_SLOT* RuleTable;
    ULONG RuleCapacity;  // 0 when the table could not be allocated
    KSPIN_LOCK RuleLock;
    NPAGED_LOOKASIDE_LIST StreamBufferLookaside;
    UCHAR LookasideReady;
    LIST_ENTRY QuicStateList;
    KSPIN_LOCK QuicStateLock;
    volatile LONG QuicStateCount;
    UCHAR QuicStateReady;
    struct _POLICY_STORE* volatile RetiredStores;
    EX_RUNDOWN_REF StoreRundown;  // guards every use of the current store
} DRIVER_STATE, *PDRIVER_STATE;

extern DRIVER_STATE* volatile g_DriverState;
extern PDEVICE_OBJECT g_DeviceObject;
extern volatile LONG g_InFlightCallbacks;  // classify and BFE callbacks running now
extern volatile LONG g_StoreGeneration;
extern volatile LONG64 g_PoolBudget;  // bytes of pool in use, headers included
extern POOL_TYPE g_DefaultNonPagedPoolType;
extern ULONG g_MdlMappingFlags;
extern BOOLEAN g_SystemZeroesPool;  // the system zero-fills pool allocations itself

extern "C" DRIVER_INITIALIZE DriverEntry;
DRIVER_UNLOAD DriverUnload;
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchCleanupClose;
DRIVER_DISPATCH DispatchDeviceControl;

// Undoes what DriverEntry built, in the order that keeps every remaining user safe: flags first, then
// the filtering platform, the callbacks in flight, the rule table, the store, the queue, the device,
// the lookaside list and the QUIC state. Tolerates parts that were never built. Leaves the record
// itself to the caller.
_IRQL_requires_(PASSIVE_LEVEL) VOID TeardownDriverState(BOOLEAN unregisterFiltering, BOOLEAN deleteDevice);
