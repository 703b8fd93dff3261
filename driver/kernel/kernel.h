// The one header the driver's sources include for the kernel interface. With the WDK (a kernel-mode
// build of Microsoft's compiler) it is the WDK's own headers; everywhere else it is this folder's
// declarations of the subset the driver uses, implemented in user space for the Linux driver host.
#pragma once

#if defined(_MSC_VER) && defined(_KERNEL_MODE)
#include <ntddk.h>
#include <wdmsec.h>
#define NDIS630 1
#include <ndis.h>
#include <fwpsk.h>
#include <fwpmk.h>
#else
#include "driver/kernel/nt_types.h"
#include "driver/kernel/nt_status.h"
#include "driver/kernel/interlocked.h"
#include "driver/kernel/lists.h"
#include "driver/kernel/irql.h"
#include "driver/kernel/dispatcher.h"
#include "driver/kernel/rundown.h"
#include "driver/kernel/pool.h"
#include "driver/kernel/clock.h"
#include "driver/kernel/version.h"
#include "driver/kernel/memory_manager.h"
#include "driver/kernel/io_manager.h"
#include "driver/kernel/debug_print.h"
#include "driver/kernel/processor.h"
#include "driver/kernel/filtering_platform.h"
#if !__STDC_HOSTED__
// Kernel code has no C++ heap: every allocation goes through the driver's tagged pool routines, and a
// new-expression in the driver's own (freestanding) build fails here as it would fail to link
// against the kernel. Hosted code that includes driver headers (tests, the host) is not affected.
#pragma GCC poison new
#endif
#endif
