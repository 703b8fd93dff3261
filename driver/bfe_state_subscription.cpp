// Following the base filtering engine: its stop drops the dynamic session and with it every filter, so
// filtering goes inactive (everything is permitted); once it runs again a fresh session gets all the
// objects back. The engine may call in on any thread at PASSIVE_LEVEL.
#include "driver/driver_state.h"
#include "driver/filtering_registration.h"
#include "driver/in_flight_callbacks.h"

namespace {

BOOLEAN BfeRunning(VOID) { return FwpmBfeStateGet0() == FWPM_SERVICE_RUNNING; }

// Replaces whatever session is held with a fresh one holding every object. Stops when the engine
// stops running or the driver unloads; otherwise retries each second.
VOID RestoreFilterObjects(PDRIVER_STATE state) {
    for (;;) {
        InterlockedExchange(&state->FilteringActive, 0);
        state->ObjectsAdded = FALSE;
        if (state->EngineHandle != NULL) {
            const NTSTATUS status = FwpmEngineClose0(state->EngineHandle);
            if (NT_SUCCESS(status) || status == STATUS_INVALID_HANDLE) {
                state->EngineHandle = NULL;
            } else if (!BfeRunning()) {
                state->EngineHandle = NULL;
                return;
            } else {
                WaitBeforeRetry();
                continue;
            }
        }
        if (ReadNoFence(&state->Unloading) != 0) return;
        if (NT_SUCCESS(AddFilterObjects(FALSE))) return;
        if (!BfeRunning()) return;
        WaitBeforeRetry();
    }
}

}  // namespace

VOID NTAPI OnBfeStateChange(PVOID context, FWPM_SERVICE_STATE newState) {
    EnterCallback();
    PDRIVER_STATE state = g_DriverState;
    if (state != NULL && context == state && ReadNoFence(&state->Unloading) == 0) {
        KeWaitForSingleObject(&state->EngineMutex, Executive, KernelMode, FALSE, NULL);
        switch (newState) {
            case FWPM_SERVICE_RUNNING:
                RestoreFilterObjects(state);
                break;
            case FWPM_SERVICE_STOPPED:
            case FWPM_SERVICE_START_PENDING:
            case FWPM_SERVICE_STOP_PENDING:
                CloseFilterEngine(FALSE);
                break;
            default:
                break;
        }
        KeReleaseMutex(&state->EngineMutex, FALSE);
    }
    LeaveCallback();
}

NTSTATUS SubscribeBfeState(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    HANDLE subscription = NULL;
    const NTSTATUS status = FwpmBfeStateSubscribeChanges0(g_DeviceObject, OnBfeStateChange, state, &subscription);
    if (NT_SUCCESS(status)) state->BfeSubscriptionHandle = subscription;
    return status;
}

VOID UnsubscribeBfeState(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return;
    while (state->BfeSubscriptionHandle != NULL) {
        if (NT_SUCCESS(FwpmBfeStateUnsubscribeChanges0(state->BfeSubscriptionHandle))) {
            state->BfeSubscriptionHandle = NULL;
        } else {
            WaitBeforeRetry();
        }
    }
}
