// IRQL per thread and spin locks. A spin lock holds its owner's token, so releasing a lock the thread
// does not hold, taking one twice, or lowering below DISPATCH_LEVEL while one is held is caught where
// it happens.
#include <chrono>
#include <thread>

#include "driver/kernel/host_control.h"
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    ULONG spinLocksHeld = 0;

    // A thread that ends at a raised level or holding a lock would leave others spinning forever.
    ~ThreadState() {
        if (irql != PASSIVE_LEVEL || spinLocksHeld != 0) {
            KernelFault("thread ended at IRQL %u holding %u spin locks", (unsigned)irql, (unsigned)spinLocksHeld);
        }
    }
};

thread_local ThreadState t_state;

// A lock held this long means a lost release or a deadlock; fail with a message instead of hanging.
constexpr auto kSpinLimit = std::chrono::seconds(30);

void TakeSpinLock(PKSPIN_LOCK lock, const char* routine) {
    const ULONG_PTR self = CurrentThreadToken();
    ULONG_PTR owner = 0;  // assumed free: an uncontended acquisition costs one exchange
    std::chrono::steady_clock::time_point start;
    for (unsigned spins = 1;; ++spins) {
        if (owner == 0 && __atomic_compare_exchange_n(lock, &owner, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            ++t_state.spinLocksHeld;
            return;
        }
        if (owner == self) {
            KernelFault("%s: spin lock %p already held by this thread (deadlock)", routine, (void*)lock);
        }
        if (spins % 64 == 0) {
            std::this_thread::yield();
            const auto now = std::chrono::steady_clock::now();
            if (spins == 64) {
                start = now;
            } else if (now - start > kSpinLimit) {
                KernelFault("%s: spin lock %p held by another thread for over 30 s", routine, (void*)lock);
            }
        }
        // Read before trying again, so that waiters spin on a shared cache line instead of taking it.
        owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    }
}

void DropSpinLock(PKSPIN_LOCK lock, const char* routine) {
    ULONG_PTR expected = CurrentThreadToken();
    if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        KernelFault("%s: spin lock %p is not held by this thread", routine, (void*)lock);
    }
    --t_state.spinLocksHeld;
}

void RequireDispatchLevel(const char* routine) {
    if (t_state.irql != DISPATCH_LEVEL) {
        KernelFault("%s called at IRQL %u, not DISPATCH_LEVEL", routine, (unsigned)t_state.irql);
    }
}

}  // namespace

ULONG_PTR CurrentThreadToken() { return reinterpret_cast<ULONG_PTR>(&t_state); }

void RequireIrqlAtMost(KIRQL maximum, const char* routine) {
    if (t_state.irql > maximum) {
        KernelFault("%s called at IRQL %u (allowed up to %u)", routine, (unsigned)t_state.irql, (unsigned)maximum);
    }
}

void RunAtDispatchLevel(const std::function<void()>& body) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    body();
    KeLowerIrql(old);
}

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID) { return t_state.irql; }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < t_state.irql) {
        KernelFault("KeRaiseIrql to %u from the higher IRQL %u", (unsigned)NewIrql, (unsigned)t_state.irql);
    }
    *OldIrql = t_state.irql;
    t_state.irql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > t_state.irql) {
        KernelFault("KeLowerIrql to %u from the lower IRQL %u", (unsigned)NewIrql, (unsigned)t_state.irql);
    }
    if (NewIrql < DISPATCH_LEVEL && t_state.spinLocksHeld != 0) {
        KernelFault("IRQL lowered to %u while holding %u spin locks", (unsigned)NewIrql,
                    (unsigned)t_state.spinLocksHeld);
    }
    t_state.irql = NewIrql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED); }

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    const KIRQL old = t_state.irql;
    t_state.irql = DISPATCH_LEVEL;
    TakeSpinLock(SpinLock, "KeAcquireSpinLock");
    *OldIrql = old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    RequireDispatchLevel("KeReleaseSpinLock");
    DropSpinLock(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatchLevel("KeAcquireSpinLockAtDpcLevel");
    TakeSpinLock(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatchLevel("KeReleaseSpinLockFromDpcLevel");
    DropSpinLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

}  // extern "C"
