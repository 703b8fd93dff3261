// Debugger output. Per-packet messages belong at DPFLTR_TRACE_LEVEL or above so that they stay off by
// default. The user-space layer writes to standard error only when QVSKY_KERNEL_DEBUG is set.
#pragma once

#include "driver/kernel/nt_types.h"

#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

extern "C" {

// Format as printf's; kernel-only conversions (%wZ) are not understood by the user-space layer.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

}  // extern "C"
