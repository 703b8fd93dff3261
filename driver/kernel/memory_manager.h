// Memory-manager routines and flags: run-time lookup of system routines that older systems lack, and
// the page-priority flags of MDL mappings.
#pragma once

#include "driver/kernel/nt_types.h"

typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

// OR-ed into the priority of an MDL mapping: map the pages no-execute.
#define MdlMappingNoExecute 0x40000000

extern "C" {

// The address of an exported system routine, or NULL when this system does not export it.
PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

}  // extern "C"
