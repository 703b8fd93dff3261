// The count of classify and BFE callbacks running now, which unload drains before it frees what they
// use. The callback that brings it to zero while unloading sets the drain event.
#pragma once

#include "driver/driver_state.h"

_IRQL_requires_max_(DISPATCH_LEVEL) inline VOID EnterCallback(VOID) { InterlockedIncrement(&g_InFlightCallbacks); }

_IRQL_requires_max_(DISPATCH_LEVEL) inline VOID LeaveCallback(VOID) {
    if (InterlockedDecrement(&g_InFlightCallbacks) != 0) return;
    PDRIVER_STATE state = g_DriverState;
    if (state != NULL && ReadNoFence(&state->Unloading) != 0) KeSetEvent(&state->DrainEvent, 0, FALSE);
}
