// Rundown protection. Count holds twice the number of references, plus 1 once a rundown has started;
// the last release during a rundown wakes the waiter through the dispatcher lock.
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

// Bit 0 marks a started rundown and each reference adds 2; two references with a rundown pending
// give 2 * 2 + 1 = 5.
constexpr ULONG_PTR kActive = 1;
constexpr ULONG_PTR kIncrement = 2;

}  // namespace
}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

VOID NTAPI ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
    __atomic_store_n(&RunRef->Count, 0, __ATOMIC_RELEASE);
}

// A failed weak compare-exchange reloads Count into count, so the active-bit check reruns on the
// fresh value before each retry of adding 2.
BOOLEAN NTAPI ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExAcquireRundownProtection");
    ULONG_PTR count = __atomic_load_n(&RunRef->Count, __ATOMIC_RELAXED);
    do {
        if (count & kActive) {
            return FALSE;
        }
    } while (!__atomic_compare_exchange_n(&RunRef->Count, &count, count + kIncrement, true, __ATOMIC_ACQUIRE,
                                          __ATOMIC_RELAXED));
    return TRUE;
}

VOID NTAPI ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExReleaseRundownProtection");
    ULONG_PTR count = __atomic_load_n(&RunRef->Count, __ATOMIC_RELAXED);
    do {
        // count below 2 means no reference is held: 0, or 1 for a started rundown with none left.
        if (count < kIncrement) {
            KernelFault("ExReleaseRundownProtection: rundown %p holds no reference", (void*)RunRef);
        }
    } while (!__atomic_compare_exchange_n(&RunRef->Count, &count, count - kIncrement, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    // A result of exactly 1 means a rundown is waiting and this was the last reference (3 becomes
    // 1 wakes it; 5 becomes 3 does not). Notifying under the dispatcher lock keeps the waiter from
    // checking and then sleeping past the wake-up.
    if (count - kIncrement == kActive) {
        std::lock_guard guard(DispatcherLock());
        DispatcherCondition().notify_all();
    }
}

VOID NTAPI ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef) {
    RequireIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionRelease");
    // Setting bit 0 first makes every later acquisition fail, so Count can only fall until it
    // reaches exactly 1; with no references the wait ends at once.
    __atomic_fetch_or(&RunRef->Count, kActive, __ATOMIC_ACQ_REL);
    std::unique_lock lock(DispatcherLock());
    WaitUntil(lock, kNoDeadline, [RunRef] { return __atomic_load_n(&RunRef->Count, __ATOMIC_ACQUIRE) == kActive; });
}

VOID NTAPI ExRundownCompleted(PEX_RUNDOWN_REF RunRef) {
    // Only checks; Count stays 1, so acquisitions keep failing.
    if (__atomic_load_n(&RunRef->Count, __ATOMIC_ACQUIRE) != kActive) {
        KernelFault("ExRundownCompleted: rundown %p has not finished", (void*)RunRef);
    }
}

VOID NTAPI ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
    ULONG_PTR count = __atomic_load_n(&RunRef->Count, __ATOMIC_ACQUIRE);
    // count / 2 is the number of references held; 0 or a lone pending bit of 1 passes.
    if (count >= kIncrement) {
        KernelFault("ExReInitializeRundownProtection: rundown %p still holds %lu references", (void*)RunRef,
                    (unsigned long)(count / kIncrement));
    }
    __atomic_store_n(&RunRef->Count, 0, __ATOMIC_RELEASE);
}

}  // extern "C"
