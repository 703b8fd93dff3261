// Registration of the driver with the filtering platform: eight run-time callouts from load to unload,
// and in a dynamic engine session the provider, the sublayer and the eight callout objects and filters
// that route traffic to them. The objects follow the base filtering engine through stops and
// restarts; the state's "filtering active" flag is set only while all of them are in place.
#pragma once

#include "driver/kernel/kernel.h"

inline constexpr ULONG FILTERING_CALLOUT_COUNT = 8;

// One row of the callout table; the index is also the slot of the run-time id in the driver state.
typedef struct _FILTERING_CALLOUT {
    const GUID* CalloutKey;
    const WCHAR* Name;  // also the filter's name
    const WCHAR* Description;
    const GUID* Layer;
    FWPS_CALLOUT_CLASSIFY_FN1 Classify1;
    FWPS_CALLOUT_CLASSIFY_FN2 Classify2;
    UINT32 ConditionCount;
    const FWPM_FILTER_CONDITION0* Conditions;
    FWP_ACTION_TYPE FilterAction;
    UINT32 ExtraFlags;  // besides receive-segment coalescing, which version 2 adds for all
} FILTERING_CALLOUT;

extern const GUID QVWARDEN_PROVIDER_KEY;
extern const GUID QVWARDEN_SUBLAYER_KEY;
extern const FILTERING_CALLOUT g_FilteringCallouts[FILTERING_CALLOUT_COUNT];

// The mapping priority of stream-data MDLs, fixed at registration (no-execute from Windows 8 on).
extern ULONG g_StreamMdlPriority;

// Called once by DriverEntry. Registers the callouts, subscribes to the base filtering engine's state
// and, while it runs, adds the objects. Any failure undoes everything and sets "unloading":
// STATUS_DEVICE_NOT_READY when there is no state, no subscription or the engine is not running.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RegisterFilteringPlatform(VOID);

// Registers the eight run-time callouts unless registered; a failure unregisters those already done.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RegisterCallouts(VOID);

// Opens a dynamic session and adds every object in one transaction; any failure closes the session,
// which leaves nothing. Caller holds the engine mutex.
_IRQL_requires_(PASSIVE_LEVEL) _Requires_lock_held_(g_DriverState->EngineMutex) NTSTATUS
    AddFilterObjects(BOOLEAN retry);

// Clears "filtering active" and closes the session. With `retry`, a failed close is retried each
// second while the engine runs. Caller holds the engine mutex.
_IRQL_requires_(PASSIVE_LEVEL) _Requires_lock_held_(g_DriverState->EngineMutex) NTSTATUS
    CloseFilterEngine(BOOLEAN retry);

// Unregisters the callouts from the last to the first. With `untilGone`, ids the engine refuses to
// let go are retried each second until every one is cleared; without it, they are tried once.
_IRQL_requires_(PASSIVE_LEVEL) VOID UnregisterCallouts(BOOLEAN untilGone);

// The base filtering engine's state changes (bfe_state_subscription.cpp).
_IRQL_requires_(PASSIVE_LEVEL) VOID NTAPI OnBfeStateChange(PVOID context, FWPM_SERVICE_STATE newState);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SubscribeBfeState(VOID);
// Retries each second until the engine lets the subscription go.
_IRQL_requires_(PASSIVE_LEVEL) VOID UnsubscribeBfeState(VOID);

// Called by unload: closes the session, ends the subscription, unregisters the callouts and waits for
// the callbacks in flight. Safe when registration never ran or failed half-way.
_IRQL_requires_(PASSIVE_LEVEL) VOID UnregisterFilteringPlatform(VOID);

// The pause between two tries of an engine call that failed: one second.
_IRQL_requires_(PASSIVE_LEVEL) VOID WaitBeforeRetry(VOID);

// Every callout's notify routine: filters may come and go freely.
NTSTATUS NTAPI CalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, FWPS_FILTER1* filter);
NTSTATUS NTAPI CalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, FWPS_FILTER2* filter);
