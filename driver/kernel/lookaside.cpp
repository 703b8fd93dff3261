// Non-paged lookaside lists: freed entries are kept on an interlocked list up to a fixed depth and
// handed out again; misses and overflow go to the pool (or the list's own routines), so every entry
// is a pool block of the list's tag and leaks show under that tag.
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

// Every list caches at most this many freed entries; the caller's Depth argument is ignored.
constexpr USHORT kMaximumDepth = 256;

// Releases an entry the same way misses are allocated: through the list's own free routine when
// one was given, otherwise to the pool under the list's tag.
void FreeEntry(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
    if (lookaside->Free != NULL) {
        lookaside->Free(entry);
    } else {
        ExFreePoolWithTag(entry, lookaside->Tag);
    }
}

}  // namespace
}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

// Only POOL_NX_ALLOCATION may be set in Flags. Size must hold an SLIST_ENTRY, because a cached
// entry is linked through its first bytes, and must fit the ULONG Size field; on 64-bit targets
// SLIST_ENTRY is 16 bytes, so a Size of 8 stops the process.
VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                           PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    UNREFERENCED_PARAMETER(Depth);
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList");
    if ((Flags & ~(ULONG)POOL_NX_ALLOCATION) != 0) {
        KernelFault("ExInitializeNPagedLookasideList: flags 0x%X are not supported by this layer", (unsigned)Flags);
    }
    if (Size < sizeof(SLIST_ENTRY) || Size > 0xFFFFFFFF) {
        KernelFault("ExInitializeNPagedLookasideList: entry size %lu", (unsigned long)Size);
    }
    RtlZeroMemory(Lookaside, sizeof(*Lookaside));
    InitializeSListHead(&Lookaside->ListHead);
    Lookaside->MaximumDepth = kMaximumDepth;
    // The no-execute flag is carried into the pool type, so misses are allocated with it.
    Lookaside->Type = (POOL_TYPE)(NonPagedPool | (int)(Flags & POOL_NX_ALLOCATION));
    Lookaside->Tag = Tag;
    Lookaside->Size = (ULONG)Size;
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
    InitializeListHead(&Lookaside->ListEntry);
}

PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList");
    __atomic_fetch_add(&Lookaside->TotalAllocates, 1, __ATOMIC_RELAXED);
    // A hit returns the most recently freed entry and counts no miss; the relaxed counters order
    // no other memory.
    if (PSLIST_ENTRY entry = InterlockedPopEntrySList(&Lookaside->ListHead)) {
        return entry;
    }
    __atomic_fetch_add(&Lookaside->AllocateMisses, 1, __ATOMIC_RELAXED);
    return Lookaside->Allocate != NULL ? Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag)
                                       : ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreeToNPagedLookasideList");
    __atomic_fetch_add(&Lookaside->TotalFrees, 1, __ATOMIC_RELAXED);
    // Below the cap the entry is cached for reuse; at the cap it counts as a free miss and is
    // released.
    if (SListDepth(&Lookaside->ListHead) < Lookaside->MaximumDepth) {
        InterlockedPushEntrySList(&Lookaside->ListHead, static_cast<PSLIST_ENTRY>(Entry));
        return;
    }
    __atomic_fetch_add(&Lookaside->FreeMisses, 1, __ATOMIC_RELAXED);
    FreeEntry(Lookaside, Entry);
}

VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExDeleteNPagedLookasideList");
    // Only entries cached on the list are released here; entries still handed out to callers are
    // not on it.
    while (PSLIST_ENTRY entry = InterlockedPopEntrySList(&Lookaside->ListHead)) {
        FreeEntry(Lookaside, entry);
    }
}

}  // extern "C"
