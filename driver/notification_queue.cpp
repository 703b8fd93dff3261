// The block-event queue and its pended reads. Reads that find the ring empty wait on a list guarded by
// the queue lock and carry a cancel routine; whoever takes that routine away (a new event, a cancel, a
// handle's cleanup, destruction) owns the request's completion, which always happens after both locks
// are released.
#include "driver/notification_queue.h"

#include "driver/driver_state.h"
#include "driver/pool_allocator.h"

namespace {

constexpr SIZE_T kQueueFieldBytes = (sizeof(NOTIFICATION_QUEUE) + 15) & ~(SIZE_T)15;
constexpr SIZE_T kRingBytes = NOTIFICATION_RING_SLOTS * sizeof(_BLOCK_NOTIFICATION);
constexpr SIZE_T kSuppressionBytes = NOTIFICATION_SUPPRESSION_SLOTS * sizeof(NOTIFICATION_SUPPRESSION_ENTRY);
static_assert((NOTIFICATION_RING_SLOTS & (NOTIFICATION_RING_SLOTS - 1)) == 0);
static_assert((NOTIFICATION_SUPPRESSION_SLOTS & (NOTIFICATION_SUPPRESSION_SLOTS - 1)) == 0);
static_assert(kRingBytes % 8 == 0);

PNOTIFICATION_QUEUE CurrentQueue(PDRIVER_STATE state) {
    return (PNOTIFICATION_QUEUE)ReadPointerAcquire((PVOID const volatile*)&state->NotificationQueue);
}

// The state's queue with one rundown reference, or NULL when there is none or it is going away.
PNOTIFICATION_QUEUE AcquireQueue(PDRIVER_STATE state) {
    PNOTIFICATION_QUEUE queue = CurrentQueue(state);
    if (queue == NULL || !ExAcquireRundownProtection(&queue->Rundown)) return NULL;
    if (CurrentQueue(state) != queue) {
        ExReleaseRundownProtection(&queue->Rundown);
        return NULL;
    }
    return queue;
}

// Events and reads are taken only while filtering runs and this queue is still the state's.
BOOLEAN QueueUsable(PDRIVER_STATE state, PNOTIFICATION_QUEUE queue) {
    return ReadNoFence(&state->FilteringActive) != 0 && ReadNoFence(&state->Unloading) == 0 &&
           CurrentQueue(state) == queue;
}

// A pended read's queue pointer stands for one rundown reference; exchanging it makes the release
// happen exactly once.
VOID DropQueueReference(PIRP irp) {
    PNOTIFICATION_QUEUE queue =
        (PNOTIFICATION_QUEUE)InterlockedExchangePointer(&irp->Tail.Overlay.DriverContext[0], NULL);
    if (queue != NULL) ExReleaseRundownProtection(&queue->Rundown);
}

// Gives up a pended read that was taken off the list (or is being cancelled): its queue reference, then
// its completion with STATUS_CANCELLED. No lock may be held.
VOID CompleteCancelledRead(PIRP irp) {
    DropQueueReference(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Cancels every pended read that matches `fileObject` (all of them for NULL) and whose cancel routine
// can still be taken away: taken off the list under the cancel spin lock and the queue lock, completed
// with STATUS_CANCELLED once both are released. No lock may be held.
VOID CancelPendingReadsOf(PNOTIFICATION_QUEUE queue, PFILE_OBJECT fileObject) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&queue->Lock);
    PLIST_ENTRY entry = queue->PendingReads.Flink;
    while (entry != &queue->PendingReads) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if ((fileObject == NULL || IoGetCurrentIrpStackLocation(irp)->FileObject == fileObject) &&
            IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            queue->PendingCount--;
            InsertTailList(&taken, entry);
        }
        entry = next;
    }
    KeReleaseSpinLockFromDpcLevel(&queue->Lock);
    IoReleaseCancelSpinLock(cancelIrql);

    while (!IsListEmpty(&taken)) {
        CompleteCancelledRead(CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry));
    }
}

// Completes the requests of `list` with the status already set in them. No lock may be held.
VOID CompleteFilledReads(PLIST_ENTRY list) {
    while (!IsListEmpty(list)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Steps of ReadBlockNotifications between taking and releasing the caller's rundown reference.
NTSTATUS ReadOrPend(PDRIVER_STATE state, PNOTIFICATION_QUEUE queue, PIRP irp, ULONG* bytesReturned) {
    if (!QueueUsable(state, queue)) return STATUS_DEVICE_NOT_READY;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->FileObject == NULL) return STATUS_INVALID_HANDLE;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (outputLength < sizeof(_BLOCK_NOTIFICATION)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG maxRecords = outputLength / (ULONG)sizeof(_BLOCK_NOTIFICATION);
    PVOID output = irp->AssociatedIrp.SystemBuffer;

    irp->Tail.Overlay.DriverContext[0] = NULL;
    ULONG copied = 0;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (QueueUsable(state, queue)) copied = DequeueNotifications(queue, output, maxRecords);
    KeReleaseSpinLock(&queue->Lock, irql);
    if (copied != 0) {
        *bytesReturned = copied * (ULONG)sizeof(_BLOCK_NOTIFICATION);
        return STATUS_SUCCESS;
    }

    // Nothing there: pend, under the cancel spin lock so that a cancel cannot slip in between the
    // test of Irp->Cancel and the installation of the cancel routine.
    NTSTATUS status;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&queue->Lock);
    if (!QueueUsable(state, queue)) {
        status = STATUS_DEVICE_NOT_READY;
    } else if ((copied = DequeueNotifications(queue, output, maxRecords)) != 0) {
        *bytesReturned = copied * (ULONG)sizeof(_BLOCK_NOTIFICATION);
        status = STATUS_SUCCESS;
    } else if (queue->PendingCount >= NOTIFICATION_MAX_PENDING_READS) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (irp->Cancel) {
        status = STATUS_CANCELLED;
    } else if (!ExAcquireRundownProtection(&queue->Rundown)) {
        status = STATUS_DEVICE_NOT_READY;
    } else if (InterlockedCompareExchangePointer(&irp->Tail.Overlay.DriverContext[0], queue, NULL) != NULL) {
        ExReleaseRundownProtection(&queue->Rundown);
        status = STATUS_DEVICE_NOT_READY;
    } else {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPendingRead);
        InsertTailList(&queue->PendingReads, &irp->Tail.Overlay.ListEntry);
        queue->PendingCount++;
        status = STATUS_PENDING;
    }
    KeReleaseSpinLockFromDpcLevel(&queue->Lock);
    IoReleaseCancelSpinLock(cancelIrql);
    return status;
}

}  // namespace

PNOTIFICATION_QUEUE NotificationQueueCreate(VOID) {
    PNOTIFICATION_QUEUE queue = (PNOTIFICATION_QUEUE)PoolAllocate(kQueueFieldBytes + kRingBytes + kSuppressionBytes);
    if (queue == NULL) return NULL;
    queue->Ring = (_BLOCK_NOTIFICATION*)((PUCHAR)queue + kQueueFieldBytes);
    queue->SuppressionTable = (NOTIFICATION_SUPPRESSION_ENTRY*)((PUCHAR)queue->Ring + kRingBytes);
    InitializeListHead(&queue->PendingReads);
    KeInitializeSpinLock(&queue->Lock);
    ExInitializeRundownProtection(&queue->Rundown);
    return queue;
}

VOID NotificationQueueDestroy(PNOTIFICATION_QUEUE queue) {
    if (queue == NULL) return;
    PDRIVER_STATE state = g_DriverState;
    if (state != NULL) {
        InterlockedCompareExchangePointer((PVOID volatile*)&state->NotificationQueue, NULL, queue);
    }

    CancelPendingReadsOf(queue, NULL);
    // Reads whose cancel routine was already running release their references from there.
    ExWaitForRundownProtectionRelease(&queue->Rundown);
    PoolFree(queue);
}

VOID QueueBlockNotification(ULONG64 h1, ULONG64 h2, ULONG direction, ULONG kind) {
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL || ReadNoFence(&state->Unloading) != 0) return;
    PNOTIFICATION_QUEUE queue = AcquireQueue(state);
    if (queue == NULL) return;
    if (!QueueUsable(state, queue)) {
        ExReleaseRundownProtection(&queue->Rundown);
        return;
    }

    // The limits run on the unbiased interrupt clock, which neither jumps with clock changes nor counts
    // sleep; the record carries wall-clock time for the user.
    const LONG64 now = (LONG64)KeQueryUnbiasedInterruptTime();
    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);

    LIST_ENTRY filled;
    InitializeListHead(&filled);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&queue->Lock);
    if (QueueUsable(state, queue) && now - queue->LastEventTime >= NOTIFICATION_RATE_INTERVAL) {
        NOTIFICATION_SUPPRESSION_ENTRY* seen = &queue->SuppressionTable[h1 & (NOTIFICATION_SUPPRESSION_SLOTS - 1)];
        const BOOLEAN repeat = seen->h1 == h1 && seen->h2 == h2 && now - seen->Time < NOTIFICATION_SUPPRESS_INTERVAL;
        if (!repeat) {
            // Recorded even when the ring is full, so a dropped pair stays quiet for its minute too.
            seen->h1 = h1;
            seen->h2 = h2;
            seen->Time = now;
            if ((ULONG)queue->Queued < NOTIFICATION_RING_SLOTS) {
                _BLOCK_NOTIFICATION* slot = &queue->Ring[queue->WriteIndex & (NOTIFICATION_RING_SLOTS - 1)];
                slot->h1 = h1;
                slot->h2 = h2;
                slot->SystemTime = (ULONG64)systemTime.QuadPart;
                slot->Direction = direction;
                slot->Kind = kind;
                queue->WriteIndex++;
                queue->Queued++;
                queue->LastEventTime = now;
            }
            if (!IsListEmpty(&queue->PendingReads)) CompletePendingReads(queue, &filled);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&queue->Lock);
    IoReleaseCancelSpinLock(cancelIrql);
    CompleteFilledReads(&filled);
    ExReleaseRundownProtection(&queue->Rundown);
}

NTSTATUS ReadBlockNotifications(PIRP irp, ULONG* bytesReturned) {
    *bytesReturned = 0;
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    PNOTIFICATION_QUEUE queue = AcquireQueue(state);
    if (queue == NULL) return STATUS_DEVICE_NOT_READY;
    // A pended request holds a rundown reference of its own; this one only covers the call.
    const NTSTATUS status = ReadOrPend(state, queue, irp, bytesReturned);
    ExReleaseRundownProtection(&queue->Rundown);
    return status;
}

ULONG DequeueNotifications(PNOTIFICATION_QUEUE queue, PVOID output, ULONG maxRecords) {
    PUCHAR out = (PUCHAR)output;
    ULONG copied = 0;
    while (copied < maxRecords && queue->Queued > 0) {
        RtlCopyMemory(out + (SIZE_T)copied * sizeof(_BLOCK_NOTIFICATION),
                      &queue->Ring[queue->ReadIndex & (NOTIFICATION_RING_SLOTS - 1)], sizeof(_BLOCK_NOTIFICATION));
        queue->ReadIndex++;
        queue->Queued--;
        copied++;
    }
    return copied;
}

VOID CompletePendingReads(PNOTIFICATION_QUEUE queue, PLIST_ENTRY completionList) {
    PLIST_ENTRY entry = queue->PendingReads.Flink;
    while (entry != &queue->PendingReads && queue->Queued > 0) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // A request whose cancel routine is gone is being cancelled; its cancel routine unlinks it.
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            queue->PendingCount--;
            const ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
            if (outputLength >= sizeof(_BLOCK_NOTIFICATION)) {
                const ULONG copied = DequeueNotifications(queue, irp->AssociatedIrp.SystemBuffer,
                                                          outputLength / (ULONG)sizeof(_BLOCK_NOTIFICATION));
                irp->IoStatus.Status = copied != 0 ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
                irp->IoStatus.Information = copied * sizeof(_BLOCK_NOTIFICATION);
            } else {
                irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
                irp->IoStatus.Information = 0;
            }
            DropQueueReference(irp);
            InsertTailList(completionList, entry);
        }
        entry = next;
    }
}

VOID CancelPendingRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
    UNREFERENCED_PARAMETER(deviceObject);
    PNOTIFICATION_QUEUE queue = (PNOTIFICATION_QUEUE)irp->Tail.Overlay.DriverContext[0];
    if (queue != NULL) {
        KeAcquireSpinLockAtDpcLevel(&queue->Lock);
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        queue->PendingCount--;
        KeReleaseSpinLockFromDpcLevel(&queue->Lock);
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteCancelledRead(irp);
}

NTSTATUS CancelFilePendingReads(PFILE_OBJECT fileObject) {
    if (fileObject == NULL) return STATUS_INVALID_HANDLE;
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) return STATUS_SUCCESS;
    PNOTIFICATION_QUEUE queue = AcquireQueue(state);
    if (queue == NULL) return STATUS_SUCCESS;
    CancelPendingReadsOf(queue, fileObject);
    ExReleaseRundownProtection(&queue->Rundown);
    return STATUS_SUCCESS;
}
