// Events, kernel mutexes and waits over one dispatcher lock. Each object's header records its type
// and size at initialisation, so a wait on zero-filled memory that was never initialised, or on an
// object of another kind, is caught.
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

// Type codes written by the initialisers; the two event kinds are the only values at or below
// kSynchronizationEvent.
enum : UCHAR { kNotificationEvent = 0, kSynchronizationEvent = 1, kMutant = 2 };
// Sizes are counted in LONGs, so a header's Size must match the size of its object to pass the
// check.
constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);
constexpr UCHAR kMutantSize = sizeof(KMUTANT) / sizeof(LONG);

// Checks the type and size that initialisation wrote. Zero-filled memory has Type 0, a
// notification event, but Size 0, which does not match kEventSize, so it is caught.
DISPATCHER_HEADER* HeaderOf(PVOID object, const char* routine) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    const bool isEvent = header->Type <= kSynchronizationEvent && header->Size == kEventSize;
    const bool isMutant = header->Type == kMutant && header->Size == kMutantSize;
    if (!isEvent && !isMutant) {
        KernelFault("%s: %p is not an initialised event or mutex", routine, object);
    }
    return header;
}

PRKEVENT EventOf(PRKEVENT event, const char* routine) {
    if (HeaderOf(event, routine)->Type == kMutant) {
        KernelFault("%s: %p is a mutex, not an event", routine, (void*)event);
    }
    return event;
}

// A mutex counts as signalled when free or already owned by the calling thread, which lets its
// owner acquire it again.
bool Signalled(const DISPATCHER_HEADER* header) {
    if (header->Type == kMutant) {
        return header->SignalState > 0 ||
               reinterpret_cast<const KMUTANT*>(header)->OwnerThread == (PVOID)CurrentThreadToken();
    }
    return header->SignalState > 0;
}

// A synchronization event resets on each successful wait, and a notification event stays set. A
// mutex's state goes from 1 to 0 on its first acquisition and below 0 on each recursive one.
void Acquire(DISPATCHER_HEADER* header) {
    if (header->Type == kSynchronizationEvent) {
        header->SignalState = 0;
    } else if (header->Type == kMutant) {
        --header->SignalState;
        reinterpret_cast<KMUTANT*>(header)->OwnerThread = (PVOID)CurrentThreadToken();
    }
}

}  // namespace

// Function-local statics, so the lock and condition exist before their first use from any
// translation unit.
std::mutex& DispatcherLock() {
    static std::mutex lock;
    return lock;
}

std::condition_variable& DispatcherCondition() {
    static std::condition_variable condition;
    return condition;
}

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::lock_guard guard(DispatcherLock());
    Event->Header.Type = Type == SynchronizationEvent ? kSynchronizationEvent : kNotificationEvent;
    Event->Header.Size = kEventSize;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    if (Wait) {
        KernelFault("KeSetEvent with Wait TRUE is not supported by this layer");
    }
    std::lock_guard guard(DispatcherLock());
    const LONG previous = EventOf(Event, "KeSetEvent")->Header.SignalState;
    Event->Header.SignalState = 1;
    // Every waiter wakes and rechecks its own object under the lock, since one condition serves
    // all objects.
    DispatcherCondition().notify_all();
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    std::lock_guard guard(DispatcherLock());
    EventOf(Event, "KeClearEvent")->Header.SignalState = 0;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard guard(DispatcherLock());
    const LONG previous = EventOf(Event, "KeResetEvent")->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard guard(DispatcherLock());
    return EventOf(Event, "KeReadStateEvent")->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    UNREFERENCED_PARAMETER(Level);
    std::lock_guard guard(DispatcherLock());
    Mutex->Header.Type = kMutant;
    Mutex->Header.Size = kMutantSize;
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
}

// Only the owner may release. Example: acquired twice, the state is -1; the first release gives 0
// and the mutex stays owned; the second gives 1, clears the owner and wakes waiters.
LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    if (Wait) {
        KernelFault("KeReleaseMutex with Wait TRUE is not supported by this layer");
    }
    std::lock_guard guard(DispatcherLock());
    if (HeaderOf(Mutex, "KeReleaseMutex")->Type != kMutant) {
        KernelFault("KeReleaseMutex: %p is an event, not a mutex", (void*)Mutex);
    }
    if (Mutex->OwnerThread != (PVOID)CurrentThreadToken()) {
        KernelFault("KeReleaseMutex: mutex %p is not owned by this thread", (void*)Mutex);
    }
    const LONG previous = Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = NULL;
        DispatcherCondition().notify_all();
    }
    return previous;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    // A zero time-out is only a poll and is allowed up to DISPATCH_LEVEL; any real wait must be at
    // APC_LEVEL or below.
    if (Timeout == NULL || Timeout->QuadPart != 0) {
        RequireIrqlAtMost(APC_LEVEL, "KeWaitForSingleObject (waiting)");
    } else {
        RequireIrqlAtMost(DISPATCH_LEVEL, "KeWaitForSingleObject");
    }
    const ULONGLONG deadline = Timeout == NULL ? kNoDeadline : DeadlineOf(Timeout->QuadPart);
    std::unique_lock lock(DispatcherLock());
    DISPATCHER_HEADER* header = HeaderOf(Object, "KeWaitForSingleObject");
    // The predicate is checked under the dispatcher lock, so acquiring right after it cannot race
    // with another waiter.
    if (!WaitUntil(lock, deadline, [header] { return Signalled(header); })) {
        return STATUS_TIMEOUT;
    }
    Acquire(header);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    const ULONGLONG deadline = DeadlineOf(Interval->QuadPart);
    std::unique_lock lock(DispatcherLock());
    // A predicate that is never true makes this a pure sleep until the deadline.
    WaitUntil(lock, deadline, [] { return false; });
    return STATUS_SUCCESS;
}

}  // extern "C"
