// Kernel time in 100-ns units. Interrupt time counts from start-up and never jumps (the unbiased form
// also leaves out sleep), so it measures intervals; system time is the wall clock since 1601-01-01 UTC
// and may be set back or forward.
#pragma once

#include "driver/kernel/nt_types.h"

extern "C" {

ULONGLONG NTAPI KeQueryUnbiasedInterruptTime(VOID);
VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);

}  // extern "C"
