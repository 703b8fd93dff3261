// Filtering-platform registration, reduced to the "filtering active" flag until the callouts exist.
#include "driver/filtering_registration.h"

#include "driver/driver_state.h"

NTSTATUS RegisterFilteringPlatform(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    InterlockedExchange(&state->FilteringActive, 1);
    return STATUS_SUCCESS;
}

VOID UnregisterFilteringPlatform(VOID) {
    PDRIVER_STATE state = g_DriverState;
    if (state != NULL) InterlockedExchange(&state->FilteringActive, 0);
}
