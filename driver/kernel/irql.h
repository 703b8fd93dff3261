// Interrupt request levels and spin locks. Holding a spin lock means running at DISPATCH_LEVEL, where
// nothing may wait or touch paged memory. The user-space layer keeps the level per thread and stops
// the process with a message when code breaks these rules.
#pragma once

#include "driver/kernel/nt_types.h"

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#if defined(_WIN64) || !defined(_WIN32)
#define HIGH_LEVEL 15
#else
#define HIGH_LEVEL 31
#endif

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID);
// NewIrql must not be below the current level.
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// NewIrql must not be above the current level.
VOID NTAPI KeLowerIrql(KIRQL NewIrql);
KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and takes the lock; *OldIrql receives the level to give back on release.
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

}  // extern "C"

// Code that may touch pageable memory: only at PASSIVE_LEVEL or APC_LEVEL.
#define PAGED_CODE() ((void)NT_ASSERTMSG("pageable code entered above APC_LEVEL", KeGetCurrentIrql() <= APC_LEVEL))
