// The block-event queue: a bounded, lossy ring of _BLOCK_NOTIFICATION records filled by the hash-set
// lookups at up to DISPATCH_LEVEL and drained by the service's read requests, which pend while the ring
// is empty. Repeats of a pair within 60 s and events within 100 ms of the last one are dropped.
//
// Lock order: the I/O cancel spin lock, then the queue lock. No request is completed while either is
// held. Every user of the queue holds its rundown, and so does every pended read (the queue pointer in
// DriverContext[0] stands for that reference), so destruction waits for all of them.
#pragma once

#include "driver/include/qvwarden_device.h"
#include "driver/kernel/kernel.h"

inline constexpr ULONG NOTIFICATION_RING_SLOTS = QVWARDEN_MAX_QUEUED_NOTIFICATIONS;  // a power of two
inline constexpr ULONG NOTIFICATION_SUPPRESSION_SLOTS = 4096;                        // a power of two
inline constexpr LONG NOTIFICATION_MAX_PENDING_READS = 100;
// Unbiased interrupt time, 100-ns units.
inline constexpr LONG64 NOTIFICATION_RATE_INTERVAL = 1000000;        // 100 ms
inline constexpr LONG64 NOTIFICATION_SUPPRESS_INTERVAL = 600000000;  // 60 s

typedef struct _NOTIFICATION_SUPPRESSION_ENTRY {
    ULONG64 h1;
    ULONG64 h2;
    LONG64 Time;  // unbiased interrupt time the pair was last seen
} NOTIFICATION_SUPPRESSION_ENTRY;

// One zero-filled block: these fields, then the ring, then the suppression table.
typedef struct _NOTIFICATION_QUEUE {
    _BLOCK_NOTIFICATION* Ring;
    ULONG WriteIndex;
    ULONG ReadIndex;
    LONG Queued;
    NOTIFICATION_SUPPRESSION_ENTRY* SuppressionTable;  // indexed by h1 AND 0xFFF
    LIST_ENTRY PendingReads;                           // oldest first, linked by Tail.Overlay.ListEntry
    KSPIN_LOCK Lock;                                   // guards every field above and below
    LONG PendingCount;
    LONG64 LastEventTime;
    EX_RUNDOWN_REF Rundown;
} NOTIFICATION_QUEUE, *PNOTIFICATION_QUEUE;

// The queue with an empty ring, or NULL when the pool has no room.
_IRQL_requires_(PASSIVE_LEVEL) PNOTIFICATION_QUEUE NotificationQueueCreate(VOID);

// Detaches the queue from the driver state, cancels its pending reads, waits for every user to leave
// and frees it.
_IRQL_requires_(PASSIVE_LEVEL) VOID NotificationQueueDestroy(_In_opt_ PNOTIFICATION_QUEUE queue);

// Called by a lookup that blocked traffic.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID QueueBlockNotification(ULONG64 h1, ULONG64 h2, ULONG direction, ULONG kind);

// IOCTL_READ_BLOCK_NOTIFICATIONS. The output buffer was zero-filled by the dispatcher. On
// STATUS_PENDING the request belongs to the queue and must not be touched by the caller.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ReadBlockNotifications(_In_ PIRP irp, _Out_ ULONG* bytesReturned);

// Copies up to `maxRecords` events, oldest first, and removes them from the ring; returns how many.
// Caller holds the queue lock.
_Requires_lock_held_(queue->Lock) ULONG
    DequeueNotifications(PNOTIFICATION_QUEUE queue, _Out_writes_bytes_(maxRecords * 32) PVOID output, ULONG maxRecords);

// Fills pended reads from the ring, oldest read first, moving each onto `completionList` for the
// caller to complete once both locks are released. Caller holds the cancel spin lock and the queue lock.
_Requires_lock_held_(queue->Lock) VOID CompletePendingReads(PNOTIFICATION_QUEUE queue, PLIST_ENTRY completionList);

// The cancel routine of a pended read.
DRIVER_CANCEL CancelPendingRead;

// Cleanup and close: completes every pending read of `fileObject` with STATUS_CANCELLED.
// STATUS_INVALID_HANDLE without a file object.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CancelFilePendingReads(_In_opt_ PFILE_OBJECT fileObject);
