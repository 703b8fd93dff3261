// Doubly linked lists (LIST_ENTRY) and interlocked singly linked lists (SLIST). The list routines
// check the neighbours' links before changing them, as current WDKs do, so a double unlink or a
// stale entry stops the system at once instead of corrupting another list later.
#pragma once

#include "driver/kernel/nt_types.h"

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

FORCEINLINE VOID FatalListEntryError(PVOID P1, PVOID P2, PVOID P3) {
    KeBugCheckEx(KERNEL_SECURITY_CHECK_FAILURE, FAST_FAIL_CORRUPT_LIST_ENTRY, (ULONG_PTR)P1, (ULONG_PTR)P2,
                 (ULONG_PTR)P3);
}

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return (BOOLEAN)(ListHead->Flink == ListHead); }

// Returns TRUE when the list is empty afterwards.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY previous = Entry->Blink;
    if (next->Blink != Entry || previous->Flink != Entry) {
        FatalListEntryError(previous, Entry, next);
    }
    previous->Flink = next;
    next->Blink = previous;
    return (BOOLEAN)(previous == next);
}

FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Flink;
    PLIST_ENTRY next = entry->Flink;
    if (entry->Blink != ListHead || next->Blink != entry) {
        FatalListEntryError(ListHead, entry, next);
    }
    ListHead->Flink = next;
    next->Blink = ListHead;
    return entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Blink;
    PLIST_ENTRY previous = entry->Blink;
    if (entry->Flink != ListHead || previous->Flink != entry) {
        FatalListEntryError(previous, entry, ListHead);
    }
    ListHead->Blink = previous;
    previous->Flink = ListHead;
    return entry;
}

FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY previous = ListHead->Blink;
    if (previous->Flink != ListHead) {
        FatalListEntryError(previous, ListHead, previous->Flink);
    }
    Entry->Flink = ListHead;
    Entry->Blink = previous;
    previous->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY next = ListHead->Flink;
    if (next->Blink != ListHead) {
        FatalListEntryError(ListHead, next, next->Blink);
    }
    Entry->Flink = next;
    Entry->Blink = ListHead;
    next->Blink = Entry;
    ListHead->Flink = Entry;
}

// On 64-bit targets SLIST entries must be 16-byte aligned (the header packs a sequence number beside
// the pointer); pool blocks are, so an entry at the start of a pool block is.
#if defined(_WIN64) || defined(__LP64__)
#define QVK_SLIST_ALIGNMENT 16
#else
#define QVK_SLIST_ALIGNMENT 8
#endif

typedef struct DECLSPEC_ALIGN(QVK_SLIST_ALIGNMENT) _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

// Opaque: only the routines below may touch it.
typedef union DECLSPEC_ALIGN(QVK_SLIST_ALIGNMENT) _SLIST_HEADER {
    ULONGLONG Alignment;
    __extension__ struct {
        ULONG_PTR First;
        ULONG_PTR State;
    };
} SLIST_HEADER, *PSLIST_HEADER;

FORCEINLINE VOID InitializeSListHead(PSLIST_HEADER SListHead) { RtlZeroMemory(SListHead, sizeof(*SListHead)); }

extern "C" {

// Both return the previous first entry (NULL when the list was empty). Any IRQL.
PSLIST_ENTRY NTAPI InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
PSLIST_ENTRY NTAPI InterlockedPopEntrySList(PSLIST_HEADER ListHead);

}  // extern "C"
