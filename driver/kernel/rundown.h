// Rundown protection: cheap references that a teardown can wait out. Once a wait for release has
// started, every new acquisition fails until the rundown is re-initialised.
#pragma once

#include "driver/kernel/nt_types.h"

typedef struct _EX_RUNDOWN_REF {
    union {
        ULONG_PTR Count;
        PVOID Ptr;
    };
} EX_RUNDOWN_REF, *PEX_RUNDOWN_REF;

extern "C" {

VOID NTAPI ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
// FALSE once a rundown has started. Up to DISPATCH_LEVEL.
BOOLEAN NTAPI ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef);
VOID NTAPI ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef);
// Starts the rundown and waits until every reference has been released. PASSIVE_LEVEL or APC_LEVEL.
VOID NTAPI ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef);
// Marks a finished rundown as complete; acquisitions keep failing.
VOID NTAPI ExRundownCompleted(PEX_RUNDOWN_REF RunRef);
// Makes a finished rundown usable again.
VOID NTAPI ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);

}  // extern "C"
