// Life of the blocklist store (creation, counted references under the store rundown, retirement and
// freeing) and the control requests that load, clear and count its sets.
#include "driver/policy_store.h"

#include "driver/driver_state.h"
#include "driver/include/qvwarden_device.h"
#include "driver/pool_allocator.h"

namespace {

// Pairs whose probes are computed and prefetched ahead of the one being inserted: enough to keep the
// memory system busy with a 20 MiB array per filter, few enough that the lines are still cached.
constexpr ULONG kInsertLookahead = 8;
constexpr ULONG kSliceCheckPairs = 1024;             // clock read after every 1,024th pair
constexpr ULONGLONG kSliceLength = 2500;             // 250 us in 100-ns units
constexpr LONGLONG kRetiredWait = -30LL * 10000000;  // 30 s, relative
constexpr LONGLONG kPollInterval = -100LL * 10000;   // 100 ms, relative
constexpr ULONG kPollTries = 100;
constexpr LONGLONG kPurgeRetry = -1LL * 10000000;  // 1 s, relative

PPOLICY_STORE ReadCurrentStore(DRIVER_STATE* state) {
    return static_cast<PPOLICY_STORE>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&state->CurrentStore)));
}

LONG References(PPOLICY_STORE store) { return ReadNoFence(&store->ReferenceCount); }

// The release event wakes PolicyStoreTryFree, which waits only for retired stores.
VOID DropReference(PPOLICY_STORE store) {
    if (InterlockedDecrement(&store->ReferenceCount) == 0 && ReadNoFence(&store->Retired) != 0) {
        DRIVER_STATE* state = g_DriverState;
        if (state != NULL) KeSetEvent(&state->StoreReleaseEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID PushRetired(DRIVER_STATE* state, PPOLICY_STORE store) {
    auto* head = reinterpret_cast<PVOID volatile*>(&state->RetiredStores);
    for (;;) {
        PVOID old = ReadPointerNoFence(head);
        store->NextRetired = static_cast<PPOLICY_STORE>(old);
        if (InterlockedCompareExchangePointer(head, store, old) == old) return;
    }
}

VOID Delay(LONGLONG relative100ns) {
    LARGE_INTEGER interval;
    interval.QuadPart = relative100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID FreeStoreMemory(PPOLICY_STORE store) {
    BloomFilterFree(store->Filter1);
    BloomFilterFree(store->Filter2);
    BloomFilterFree(store->Filter3);
    BloomFilterFree(store->Filter4);
    PoolFree(store);
}

// What a clear needs of a filter: something to zero-fill.
BOOLEAN HasBitArray(const BLOOM_FILTER* filter) { return filter != NULL && filter->Bits != NULL && filter->Size != 0; }

// Filters usable for insertion with probe arrays of BLOOM_FILTER_MAX_K.
BOOLEAN InsertableFilter(const BLOOM_FILTER* filter) {
    return BloomFilterUsable(filter) && filter->K <= BLOOM_FILTER_MAX_K;
}

struct PendingPair {
    ULONG First[BLOOM_FILTER_MAX_K];
    ULONG Second[BLOOM_FILTER_MAX_K];
};

// Sets the bits of every pair, the insert lock taken in slices of about 250 us of the unbiased
// interrupt clock so other processors waiting for it are not held off for the whole batch. The probes
// of each pair are computed and prefetched kInsertLookahead pairs before its bits are set, so the cache
// misses of neighbouring pairs overlap.
VOID InsertPairs(PPOLICY_STORE store, PBLOOM_FILTER first, PBLOOM_FILTER second, const _HASH_ENTRY* entries,
                 ULONG count) {
    PendingPair pending[kInsertLookahead];
    auto prepare = [&](ULONG index) {
        PendingPair& slot = pending[index % kInsertLookahead];
        BloomFilterPositions(entries[index].h1, first->Size, first->K, slot.First);
        BloomFilterPositions(entries[index].h2, second->Size, second->K, slot.Second);
        BloomFilterPrefetch(first, slot.First, first->K);
        BloomFilterPrefetch(second, slot.Second, second->K);
    };
    for (ULONG i = 0; i < count && i < kInsertLookahead; ++i) prepare(i);

    KIRQL oldIrql;
    KeAcquireSpinLock(&store->InsertLock, &oldIrql);
    ULONGLONG deadline = KeQueryUnbiasedInterruptTime() + kSliceLength;
    for (ULONG i = 0; i < count; ++i) {
        const PendingPair& slot = pending[i % kInsertLookahead];
        BloomFilterSetPositions(first, slot.First);
        BloomFilterSetPositions(second, slot.Second);
        if (i + kInsertLookahead < count) prepare(i + kInsertLookahead);
        if ((i + 1) % kSliceCheckPairs == 0 && KeQueryUnbiasedInterruptTime() > deadline) {
            KeReleaseSpinLock(&store->InsertLock, oldIrql);
            KeAcquireSpinLock(&store->InsertLock, &oldIrql);
            deadline = KeQueryUnbiasedInterruptTime() + kSliceLength;
        }
    }
    KeReleaseSpinLock(&store->InsertLock, oldIrql);
}

BOOLEAN OverCapacity(LONG items, ULONG count) {
    return items < 0 || static_cast<ULONG>(items) >= QVWARDEN_SET_CAPACITY ||
           static_cast<ULONG>(items) + count > QVWARDEN_SET_CAPACITY;
}

}  // namespace

NTSTATUS PolicyStoreCreate(PPOLICY_STORE* store) {
    *store = NULL;
    auto* created = static_cast<PPOLICY_STORE>(PoolAllocate(sizeof(POLICY_STORE)));
    if (created == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(BloomFilterCreate(POLICY_STORE_K_H1, &created->Filter1)) ||
        !NT_SUCCESS(BloomFilterCreate(POLICY_STORE_K_H2, &created->Filter2)) ||
        !NT_SUCCESS(BloomFilterCreate(POLICY_STORE_K_H1, &created->Filter3)) ||
        !NT_SUCCESS(BloomFilterCreate(POLICY_STORE_K_H2, &created->Filter4))) {
        FreeStoreMemory(created);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->ReferenceCount = 1;
    created->Generation = InterlockedIncrement(&g_StoreGeneration);
    KeInitializeSpinLock(&created->InsertLock);
    created->Tag = POLICY_STORE_TAG;
    *store = created;
    return STATUS_SUCCESS;
}

BOOLEAN PolicyStoreAcquire(PPOLICY_STORE* store) {
    *store = NULL;
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL || ReadNoFence(&state->Unloading) != 0) return FALSE;
    if (!ExAcquireRundownProtection(&state->StoreRundown)) return FALSE;
    for (;;) {
        PPOLICY_STORE current = ReadCurrentStore(state);
        if (current == NULL) break;
        const LONG generation = current->Generation;
        const LONG count = References(current);
        if (count < 1) break;
        if (InterlockedCompareExchange(&current->ReferenceCount, count + 1, count) != count) continue;
        PPOLICY_STORE now = ReadCurrentStore(state);
        if (now != NULL && now->Generation == generation) {
            *store = current;
            return TRUE;
        }
        DropReference(current);
    }
    ExReleaseRundownProtection(&state->StoreRundown);
    return FALSE;
}

VOID PolicyStoreRelease(PPOLICY_STORE store) {
    if (store == NULL) return;
    DropReference(store);
    ExReleaseRundownProtection(&g_DriverState->StoreRundown);
}

BOOLEAN PolicyStoreTryFree(PPOLICY_STORE store) {
    if (store == NULL || store->Tag != POLICY_STORE_TAG) return FALSE;
    DRIVER_STATE* state = g_DriverState;
    ULONG polls = 0;
    while (References(store) > 0) {
        if (ReadNoFence(&store->Retired) != 0 && state != NULL) {
            KeClearEvent(&state->StoreReleaseEvent);
            if (References(store) <= 0) break;
            LARGE_INTEGER timeout;
            timeout.QuadPart = kRetiredWait;
            if (KeWaitForSingleObject(&state->StoreReleaseEvent, Executive, KernelMode, FALSE, &timeout) ==
                    STATUS_TIMEOUT &&
                References(store) > 0) {
                return FALSE;
            }
        } else {
            if (polls++ == kPollTries) return FALSE;
            Delay(kPollInterval);
        }
    }
    store->Tag = 0;
    FreeStoreMemory(store);
    return TRUE;
}

VOID PurgeRetiredStores(BOOLEAN wait) {
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL) return;
    // The whole list is detached at once rather than popped node by node: a concurrent purge then
    // never reads the link of a store another purge is freeing.
    auto* pending = static_cast<PPOLICY_STORE>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&state->RetiredStores), NULL));
    while (pending != NULL) {
        PPOLICY_STORE store = pending;
        pending = store->NextRetired;
        store->NextRetired = NULL;
        if (wait) {
            while (!PolicyStoreTryFree(store)) Delay(kPurgeRetry);
            continue;
        }
        if (References(store) > 0 || !PolicyStoreTryFree(store)) {
            PushRetired(state, store);
            while (pending != NULL) {
                PPOLICY_STORE rest = pending;
                pending = rest->NextRetired;
                PushRetired(state, rest);
            }
            return;
        }
    }
}

NTSTATUS AddHashBatch(POLICY_SET set, const VOID* buffer, ULONG inputLength) {
    if (buffer == NULL || inputLength < QVWARDEN_HASH_BATCH_HEADER_SIZE) return STATUS_INVALID_PARAMETER;
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    const auto* batch = static_cast<const _HASH_BATCH*>(buffer);
    const ULONG count = batch->Count;
    if (count == 0 || count > QVWARDEN_MAX_BATCH_ENTRIES) return STATUS_INVALID_PARAMETER;
    if (inputLength < QVWARDEN_HASH_BATCH_HEADER_SIZE + sizeof(_HASH_ENTRY) * static_cast<ULONG64>(count)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const auto* entries =
        reinterpret_cast<const _HASH_ENTRY*>(static_cast<const UCHAR*>(buffer) + QVWARDEN_HASH_BATCH_HEADER_SIZE);

    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return STATUS_DEVICE_NOT_READY;
    PBLOOM_FILTER first = set == PolicySetIp ? store->Filter1 : store->Filter3;
    PBLOOM_FILTER second = set == PolicySetIp ? store->Filter2 : store->Filter4;
    if (!InsertableFilter(first) || !InsertableFilter(second)) {
        PolicyStoreRelease(store);
        return STATUS_DEVICE_NOT_READY;
    }
    if (OverCapacity(ReadNoFence(&first->ItemCount), count)) {
        PolicyStoreRelease(store);
        return STATUS_QUOTA_EXCEEDED;
    }
    // Checked again under the lock: another batch may have filled the set since. The counts grow before
    // the bits are set, so two batches can never both pass the check for the last free items.
    KIRQL oldIrql;
    KeAcquireSpinLock(&store->InsertLock, &oldIrql);
    if (OverCapacity(ReadNoFence(&first->ItemCount), count)) {
        KeReleaseSpinLock(&store->InsertLock, oldIrql);
        PolicyStoreRelease(store);
        return STATUS_QUOTA_EXCEEDED;
    }
    InterlockedExchangeAdd(&first->ItemCount, static_cast<LONG>(count));
    InterlockedExchangeAdd(&second->ItemCount, static_cast<LONG>(count));
    InterlockedExchangeAdd(set == PolicySetIp ? &state->IpItems : &state->DomainItems, static_cast<LONG>(count));
    KeReleaseSpinLock(&store->InsertLock, oldIrql);

    InsertPairs(store, first, second, entries, count);
    PolicyStoreRelease(store);
    return STATUS_SUCCESS;
}

NTSTATUS ClearHashSets(VOID) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    PurgeRetiredStores(FALSE);
    if (InterlockedCompareExchange(&state->ClearInProgress, 1, 0) != 0) return STATUS_DEVICE_BUSY;

    // Running lookups and batches finish; new ones fail until the rundown is re-armed below.
    ExWaitForRundownProtectionRelease(&state->StoreRundown);
    NTSTATUS status = STATUS_DEVICE_NOT_READY;
    PPOLICY_STORE store = ReadCurrentStore(state);
    if (store != NULL && store->Tag == POLICY_STORE_TAG && HasBitArray(store->Filter1) && HasBitArray(store->Filter2) &&
        HasBitArray(store->Filter3) && HasBitArray(store->Filter4)) {
        PBLOOM_FILTER filters[] = {store->Filter1, store->Filter2, store->Filter3, store->Filter4};
        for (PBLOOM_FILTER filter : filters) {
            RtlZeroMemory(filter->Bits, filter->Size);
            InterlockedExchange(&filter->ItemCount, 0);
        }
        InterlockedExchange(&state->IpItems, 0);
        InterlockedExchange(&state->DomainItems, 0);
        status = STATUS_SUCCESS;
    }
    ExReInitializeRundownProtection(&state->StoreRundown);
    InterlockedExchange(&state->ClearInProgress, 0);
    PurgeRetiredStores(FALSE);
    return status;
}

NTSTATUS GetHashCounts(PVOID output, ULONG outputLength, ULONG* bytesReturned) {
    *bytesReturned = 0;
    if (output == NULL || outputLength < sizeof(_HASH_COUNTS)) return STATUS_BUFFER_TOO_SMALL;
    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return STATUS_DEVICE_NOT_READY;
    _HASH_COUNTS counts;
    counts.IpItems = store->Filter1 != NULL ? static_cast<uint32_t>(ReadNoFence(&store->Filter1->ItemCount)) : 0;
    counts.DomainItems = store->Filter3 != NULL ? static_cast<uint32_t>(ReadNoFence(&store->Filter3->ItemCount)) : 0;
    PolicyStoreRelease(store);
    RtlCopyMemory(output, &counts, sizeof(counts));
    *bytesReturned = sizeof(counts);
    return STATUS_SUCCESS;
}

VOID PolicyStoreTeardown(VOID) {
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL) return;
    ExWaitForRundownProtectionRelease(&state->StoreRundown);
    auto* store = static_cast<PPOLICY_STORE>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&state->CurrentStore), NULL));
    if (store != NULL) {
        InterlockedExchange(&store->Retired, 1);
        DropReference(store);
        if (!PolicyStoreTryFree(store)) PushRetired(state, store);
    }
    PurgeRetiredStores(TRUE);
}
