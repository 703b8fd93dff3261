// Registration with the filtering platform: the callout table, the run-time callouts, the engine
// objects and their removal. Every engine object is added in one dynamic session and one transaction,
// so a failure at any step is undone by aborting and closing the session.
#include "driver/filtering_registration.h"

#include "driver/classify_functions.h"
#include "driver/driver_state.h"

// Reset to HighPagePriority on each registration; from Windows 8 on it also asks for no-execute
// mappings.
ULONG g_StreamMdlPriority = HighPagePriority;

// The product's keys: the same on every machine.
const GUID QVWARDEN_PROVIDER_KEY = {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x01}};
// Key of the sublayer that holds every filter added below; the provider key above owns both.
const GUID QVWARDEN_SUBLAYER_KEY = {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x02}};

namespace {

// One key per row of g_FilteringCallouts, at the same index; the same key names the runtime
// callout, the engine callout object and the filter's action.
const GUID kCalloutKeys[FILTERING_CALLOUT_COUNT] = {
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x10}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x11}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x12}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x13}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x14}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x15}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x16}},
    {0x6a3c51e2, 0x0d4b, 0x4f7e, {0x9b, 0x21, 0x5c, 0x8e, 0x70, 0x13, 0xa4, 0x17}},
};

// The largest UINT16 weight.
constexpr UINT16 kSubLayerWeight = 0xFFFF;
// The IP protocol number of UDP, matched by the datagram rows.
constexpr UINT8 kUdpProtocol = 17;

// Built once by RegisterFilteringPlatform; the engine reads them while filters are added.
FWPM_FILTER_CONDITION0 g_OutboundConditions[1];
// Direction outbound, then protocol UDP; each filter matches only when all of its conditions hold.
FWPM_FILTER_CONDITION0 g_OutboundUdpConditions[2];

// Joins adjacent wide literals, e.g. QVWARDEN_NAME(L"Stream - v4") is L"QVWarden Network Filter
// (Stream - v4)".
#define QVWARDEN_NAME(kind) L"QVWarden Network Filter (" kind L")"

}  // namespace

// Fields per row, in order: key, name, description, layer, version 1 and version 2 classify,
// condition count, conditions, filter action and extra callout flags. The four authorisation rows
// have no conditions and a terminating action. The stream rows see outbound data only, with an
// unknown action and mid-stream inspection. The datagram rows see outbound UDP only. Row i's
// runtime id goes to CalloutIds[i].
const FILTERING_CALLOUT g_FilteringCallouts[FILTERING_CALLOUT_COUNT] = {
    {&kCalloutKeys[0], QVWARDEN_NAME(L"IPv4 - Inbound"), L"Network traffic analysis",
     &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, ClassifyAuthV4, ClassifyAuthV4, 0, NULL, FWP_ACTION_CALLOUT_TERMINATING, 0},
    {&kCalloutKeys[1], QVWARDEN_NAME(L"IPv4 - Outbound"), L"Network traffic analysis", &FWPM_LAYER_ALE_AUTH_CONNECT_V4,
     ClassifyAuthV4, ClassifyAuthV4, 0, NULL, FWP_ACTION_CALLOUT_TERMINATING, 0},
    {&kCalloutKeys[2], QVWARDEN_NAME(L"IPv6 - Inbound"), L"Network traffic analysis",
     &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, ClassifyAuthV6, ClassifyAuthV6, 0, NULL, FWP_ACTION_CALLOUT_TERMINATING, 0},
    {&kCalloutKeys[3], QVWARDEN_NAME(L"IPv6 - Outbound"), L"Network traffic analysis", &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
     ClassifyAuthV6, ClassifyAuthV6, 0, NULL, FWP_ACTION_CALLOUT_TERMINATING, 0},
    {&kCalloutKeys[4], QVWARDEN_NAME(L"Stream - v4"), L"Network traffic analysis", &FWPM_LAYER_STREAM_V4,
     ClassifyStream, ClassifyStream, 1, g_OutboundConditions, FWP_ACTION_CALLOUT_UNKNOWN,
     FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION},
    {&kCalloutKeys[5], QVWARDEN_NAME(L"Stream - v6"), L"Network traffic analysis", &FWPM_LAYER_STREAM_V6,
     ClassifyStream, ClassifyStream, 1, g_OutboundConditions, FWP_ACTION_CALLOUT_UNKNOWN,
     FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION},
    {&kCalloutKeys[6], QVWARDEN_NAME(L"Datagram - v4"), L"DNS traffic analysis", &FWPM_LAYER_DATAGRAM_DATA_V4,
     ClassifyDatagram, ClassifyDatagram, 2, g_OutboundUdpConditions, FWP_ACTION_CALLOUT_TERMINATING, 0},
    {&kCalloutKeys[7], QVWARDEN_NAME(L"Datagram - v6"), L"DNS traffic analysis", &FWPM_LAYER_DATAGRAM_DATA_V6,
     ClassifyDatagram, ClassifyDatagram, 2, g_OutboundUdpConditions, FWP_ACTION_CALLOUT_TERMINATING, 0},
};

namespace {

// Must run before AddObjectsInTransaction, since the rows point at these arrays. Zeroing first
// leaves every unset field zero, including the parts of the value union not used.
VOID BuildFilterConditions(VOID) {
    RtlZeroMemory(g_OutboundConditions, sizeof(g_OutboundConditions));
    RtlZeroMemory(g_OutboundUdpConditions, sizeof(g_OutboundUdpConditions));
    FWPM_FILTER_CONDITION0 outbound;
    RtlZeroMemory(&outbound, sizeof(outbound));
    outbound.fieldKey = FWPM_CONDITION_DIRECTION;
    outbound.matchType = FWP_MATCH_EQUAL;
    outbound.conditionValue.type = FWP_UINT32;
    outbound.conditionValue.uint32 = FWP_DIRECTION_OUTBOUND;
    g_OutboundConditions[0] = outbound;
    g_OutboundUdpConditions[0] = outbound;
    g_OutboundUdpConditions[1].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
    g_OutboundUdpConditions[1].matchType = FWP_MATCH_EQUAL;
    g_OutboundUdpConditions[1].conditionValue.type = FWP_UINT8;
    g_OutboundUdpConditions[1].conditionValue.uint8 = kUdpProtocol;
}

// A not-found status counts as unregistered, so a retry loop does not wait on callouts that are
// already gone.
BOOLEAN IsCalloutGone(NTSTATUS status) {
    return NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND ||
           status == STATUS_FWP_CALLOUT_NOT_FOUND;
}

// The provider, the sublayer, then each row's callout object and filter, in the session's open
// transaction.
NTSTATUS AddObjectsInTransaction(HANDLE engine) {
    FWPM_PROVIDER0 provider;
    RtlZeroMemory(&provider, sizeof(provider));
    provider.providerKey = QVWARDEN_PROVIDER_KEY;
    provider.displayData.name = const_cast<WCHAR*>(L"Brindlecove");
    provider.displayData.description = const_cast<WCHAR*>(L"QVWarden");
    NTSTATUS status = FwpmProviderAdd0(engine, &provider, NULL);
    if (!NT_SUCCESS(status)) return status;

    // A local copy, because the provider key fields below take a non-const GUID pointer.
    GUID providerKey = QVWARDEN_PROVIDER_KEY;
    FWPM_SUBLAYER0 subLayer;
    RtlZeroMemory(&subLayer, sizeof(subLayer));
    subLayer.subLayerKey = QVWARDEN_SUBLAYER_KEY;
    subLayer.displayData.name = const_cast<WCHAR*>(L"QVWarden Filter Sublayer");
    subLayer.displayData.description = const_cast<WCHAR*>(L"QVWarden dynamic filter ordering");
    subLayer.providerKey = &providerKey;
    subLayer.weight = kSubLayerWeight;
    status = FwpmSubLayerAdd0(engine, &subLayer, NULL);
    if (!NT_SUCCESS(status)) return status;

    // For each row the callout object is added before the filter whose action names it. The first
    // failure returns at once, and the caller aborts the transaction.
    for (ULONG i = 0; i < FILTERING_CALLOUT_COUNT; ++i) {
        const FILTERING_CALLOUT& row = g_FilteringCallouts[i];
        FWPM_CALLOUT0 callout;
        RtlZeroMemory(&callout, sizeof(callout));
        callout.calloutKey = *row.CalloutKey;
        callout.displayData.name = const_cast<WCHAR*>(row.Name);
        callout.displayData.description = const_cast<WCHAR*>(row.Description);
        callout.providerKey = &providerKey;
        callout.applicableLayer = *row.Layer;
        status = FwpmCalloutAdd0(engine, &callout, NULL, NULL);
        if (!NT_SUCCESS(status)) return status;

        // Every filter gets the same weight; the filter only points at this local, which it needs
        // only during FwpmFilterAdd0.
        UINT64 weight = 0xFFFFFFFF;
        FWPM_FILTER0 filter;
        RtlZeroMemory(&filter, sizeof(filter));
        filter.displayData.name = const_cast<WCHAR*>(row.Name);
        filter.displayData.description = const_cast<WCHAR*>(row.Description);
        filter.providerKey = &providerKey;
        filter.layerKey = *row.Layer;
        filter.subLayerKey = QVWARDEN_SUBLAYER_KEY;
        filter.weight.type = FWP_UINT64;
        filter.weight.uint64 = &weight;
        filter.numFilterConditions = row.ConditionCount;
        filter.filterCondition = const_cast<FWPM_FILTER_CONDITION0*>(row.Conditions);
        filter.action.type = row.FilterAction;
        filter.action.calloutKey = *row.CalloutKey;
        UINT64 filterId = 0;
        status = FwpmFilterAdd0(engine, &filter, NULL, &filterId);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The pause between attempts of the retry loops in UnregisterCallouts and CloseFilterEngine.
VOID WaitBeforeRetry(VOID) {
    LARGE_INTEGER delay;
    delay.QuadPart = -10000000;  // 1 s, relative
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Two overloads, one per filter type, so that the version 1 and version 2 callout structures each
// find a notify function of their own type. Every notification is accepted.
NTSTATUS NTAPI CalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, FWPS_FILTER1* filter) {
    UNREFERENCED_PARAMETER(notifyType);
    UNREFERENCED_PARAMETER(filterKey);
    UNREFERENCED_PARAMETER(filter);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI CalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, FWPS_FILTER2* filter) {
    UNREFERENCED_PARAMETER(notifyType);
    UNREFERENCED_PARAMETER(filterKey);
    UNREFERENCED_PARAMETER(filter);
    return STATUS_SUCCESS;
}

// A second call does nothing once all callouts are registered. Registration uses version 2, with
// RSC allowed and Classify2, where available, and otherwise version 1 with Classify1. A zero in
// CalloutIds means that row is not registered.
NTSTATUS RegisterCallouts(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    if (state->CalloutsRegistered) return STATUS_SUCCESS;
    // Version 2 and its coalescing flag exist from Windows 8 on.
    const BOOLEAN version2 = RtlIsNtDdiVersionAvailable(NTDDI_WIN8);
    for (ULONG i = 0; i < FILTERING_CALLOUT_COUNT; ++i) {
        const FILTERING_CALLOUT& row = g_FilteringCallouts[i];
        NTSTATUS status;
        UINT32 calloutId = 0;
        // Without the device object no row can register; that row fails and the rows before it are
        // undone.
        if (g_DeviceObject == NULL) {
            status = STATUS_INVALID_DEVICE_STATE;
        } else if (version2) {
            FWPS_CALLOUT2 callout;
            RtlZeroMemory(&callout, sizeof(callout));
            callout.calloutKey = *row.CalloutKey;
            callout.flags = FWP_CALLOUT_FLAG_ALLOW_RSC | row.ExtraFlags;
            callout.classifyFn = row.Classify2;
            callout.notifyFn = CalloutNotify;
            status = FwpsCalloutRegister2(g_DeviceObject, &callout, &calloutId);
        } else {
            FWPS_CALLOUT1 callout;
            RtlZeroMemory(&callout, sizeof(callout));
            callout.calloutKey = *row.CalloutKey;
            callout.flags = row.ExtraFlags;
            callout.classifyFn = row.Classify1;
            callout.notifyFn = CalloutNotify;
            status = FwpsCalloutRegister1(g_DeviceObject, &callout, &calloutId);
        }
        if (!NT_SUCCESS(status)) {
            DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "QVWarden: callout %lu registration failed: 0x%08X\n",
                       (unsigned long)i, (unsigned)status);
            // Undoes the rows registered so far, in one pass without retrying, before the status
            // is returned.
            UnregisterCallouts(FALSE);
            return status;
        }
        state->CalloutIds[i] = calloutId;
    }
    state->CalloutsRegistered = TRUE;
    return STATUS_SUCCESS;
}

// Unregisters in reverse order and skips ids that are already zero. With untilGone it retries
// every second until each call succeeds or reports not found. Without it, one pass is made and the
// ids that failed are kept. CalloutsRegistered is cleared only when all are gone.
VOID UnregisterCallouts(BOOLEAN untilGone) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return;
    for (;;) {
        BOOLEAN allGone = TRUE;
        for (ULONG i = FILTERING_CALLOUT_COUNT; i-- > 0;) {
            if (state->CalloutIds[i] == 0) continue;
            if (IsCalloutGone(FwpsCalloutUnregisterById0(state->CalloutIds[i]))) {
                state->CalloutIds[i] = 0;
            } else {
                allGone = FALSE;
            }
        }
        if (allGone) {
            state->CalloutsRegistered = FALSE;
            return;
        }
        if (!untilGone) return;
        WaitBeforeRetry();
    }
}

NTSTATUS CloseFilterEngine(BOOLEAN retry) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_SUCCESS;
    // Filtering is marked off and the objects are marked absent before the close is tried, so no
    // caller treats a half-closed session as usable.
    InterlockedExchange(&state->FilteringActive, 0);
    state->ObjectsAdded = FALSE;
    while (state->EngineHandle != NULL) {
        const NTSTATUS status = FwpmEngineClose0(state->EngineHandle);
        // Closing the dynamic session removes every object added in it; an invalid handle means
        // the session is already gone.
        if (NT_SUCCESS(status) || status == STATUS_INVALID_HANDLE) {
            state->EngineHandle = NULL;
            return STATUS_SUCCESS;
        }
        // A stopped engine has dropped the session with everything in it.
        if (FwpmBfeStateGet0() != FWPM_SERVICE_RUNNING) {
            state->EngineHandle = NULL;
            return status;
        }
        // Without retry the handle is kept, so a later call can try to close it again.
        if (!retry) return status;
        WaitBeforeRetry();
    }
    return STATUS_SUCCESS;
}

// Callers hold EngineMutex. A session that is open with its objects committed is reused; one open
// without them is closed first. Otherwise a new dynamic session is opened and all objects are
// added in a single transaction.
NTSTATUS AddFilterObjects(BOOLEAN retry) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL || !state->CalloutsRegistered) return STATUS_DEVICE_NOT_READY;
    if (ReadNoFence(&state->Unloading) != 0) return STATUS_DELETE_PENDING;

    NTSTATUS status;
    if (state->EngineHandle != NULL) {
        if (state->ObjectsAdded) {
            // Checked again just before filtering is switched back on, so a teardown that began
            // meanwhile is not undone.
            if (ReadNoFence(&state->Unloading) != 0) return STATUS_DELETE_PENDING;
            InterlockedExchange(&state->FilteringActive, 1);
            return STATUS_SUCCESS;
        }
        status = CloseFilterEngine(retry);
        if (!NT_SUCCESS(status)) return status;
    }

    state->ObjectsAdded = FALSE;
    FWPM_SESSION0 session;
    RtlZeroMemory(&session, sizeof(session));
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    HANDLE engine = NULL;
    status = FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, &session, &engine);
    if (!NT_SUCCESS(status)) goto Fail;
    // Stored before the transaction starts, so the failure path's CloseFilterEngine closes this
    // session too.
    state->EngineHandle = engine;

    status = FwpmTransactionBegin0(engine, 0);
    if (!NT_SUCCESS(status)) goto Fail;
    status = AddObjectsInTransaction(engine);
    if (NT_SUCCESS(status)) status = FwpmTransactionCommit0(engine);
    if (!NT_SUCCESS(status)) {
        FwpmTransactionAbort0(engine);
        goto Fail;
    }

    // Teardown may have begun while the objects were being added. The session is closed again, so
    // nothing committed stays behind.
    if (ReadNoFence(&state->Unloading) != 0) {
        CloseFilterEngine(retry);
        return STATUS_DELETE_PENDING;
    }
    state->ObjectsAdded = TRUE;
    InterlockedExchange(&state->FilteringActive, 1);
    return STATUS_SUCCESS;

Fail:
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "QVWarden: adding the filter objects failed: 0x%08X\n",
               (unsigned)status);
    CloseFilterEngine(retry);
    return status;
}

namespace {

// Filtering off, the engine session closed, the BFE subscription and the callouts gone: the end of
// a failed load and of every unload.
VOID RemoveRegistration(PDRIVER_STATE state) {
    // Filtering goes off before the mutex is awaited, so classify calls stop acting while the
    // mutex is held elsewhere. The session is closed under the mutex, then the BFE subscription is
    // dropped, and the callouts are unregistered last, retried until all are gone.
    InterlockedExchange(&state->FilteringActive, 0);
    KeWaitForSingleObject(&state->EngineMutex, Executive, KernelMode, FALSE, NULL);
    CloseFilterEngine(TRUE);
    KeReleaseMutex(&state->EngineMutex, FALSE);
    UnsubscribeBfeState();
    UnregisterCallouts(TRUE);
}

}  // namespace

// Order: MDL priority and filter conditions, then the runtime callouts, then the BFE subscription,
// then the engine objects under EngineMutex. Objects are added only when the subscription exists
// and the BFE is running; otherwise the result is STATUS_DEVICE_NOT_READY.
NTSTATUS RegisterFilteringPlatform(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;

    g_StreamMdlPriority = HighPagePriority;
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN8)) g_StreamMdlPriority |= MdlMappingNoExecute;
    BuildFilterConditions();

    NTSTATUS status = RegisterCallouts();
    // A failed RegisterCallouts has already undone its own rows, so it returns here directly.
    if (!NT_SUCCESS(status)) return status;

    if (state->BfeSubscriptionHandle == NULL) SubscribeBfeState();
    if (state->BfeSubscriptionHandle != NULL && FwpmBfeStateGet0() == FWPM_SERVICE_RUNNING) {
        KeWaitForSingleObject(&state->EngineMutex, Executive, KernelMode, FALSE, NULL);
        status = AddFilterObjects(TRUE);
        KeReleaseMutex(&state->EngineMutex, FALSE);
        if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    } else {
        status = STATUS_DEVICE_NOT_READY;
    }

    // The driver does not load: nothing of the registration may stay behind.
    InterlockedExchange(&state->Unloading, 1);
    // Unloading is already set, so AddFilterObjects refuses any re-add while the registration is
    // removed.
    RemoveRegistration(state);
    return status;
}

VOID UnregisterFilteringPlatform(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return;
    // The caller sets Unloading before calling, so no path can add the objects back during the
    // removal.
    RemoveRegistration(state);
    // The callbacks still in flight are drained by the teardown that called this.
}
