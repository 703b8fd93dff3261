// Registration of the driver with the filtering platform. For now it only sets and clears the
// "filtering active" flag that classify work, block events and block-event reads require; the callouts,
// provider, sublayer and filters come with the classify functions.
#pragma once

#include "driver/kernel/kernel.h"

// Marks filtering active. STATUS_DEVICE_NOT_READY without a driver state.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS RegisterFilteringPlatform(VOID);

// Marks filtering inactive. Safe to call when registration never ran or failed half-way.
_IRQL_requires_(PASSIVE_LEVEL)
VOID UnregisterFilteringPlatform(VOID);
