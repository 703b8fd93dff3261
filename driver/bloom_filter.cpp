// Bloom filter storage and probing. Bits are read and written with relaxed single-byte accesses: one
// writer at a time (the insert lock) and lock-free readers that tolerate missing a bit still being set.
#include "driver/bloom_filter.h"

#include "driver/pool_allocator.h"

namespace {

// Bit position p lives in byte p >> 3 at bit p & 7, so position 13 is byte 1, bit 5.
FORCEINLINE BOOLEAN BitIsSet(const UCHAR* bits, ULONG position) {
    return (ReadUCharNoFence(bits + (position >> 3)) >> (position & 7)) & 1;
}

}  // namespace

// Sets *filter to NULL before allocating, so a failed call leaves the caller's pointer null.
NTSTATUS BloomFilterCreate(ULONG k, PBLOOM_FILTER* filter) {
    *filter = NULL;
    auto* created = static_cast<PBLOOM_FILTER>(PoolAllocate(sizeof(BLOOM_FILTER)));
    if (created == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // If the bit array cannot be allocated, the record is released too, so a failure keeps
    // nothing.
    created->Bits = static_cast<PUCHAR>(PoolAllocate(BLOOM_FILTER_BYTES));
    if (created->Bits == NULL) {
        PoolFree(created);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->Size = BLOOM_FILTER_BYTES;
    created->K = k;
    created->ItemCount = 0;
    *filter = created;
    return STATUS_SUCCESS;
}

// Frees the bit array before the record that holds its pointer. A null filter is ignored.
VOID BloomFilterFree(PBLOOM_FILTER filter) {
    if (filter == NULL) return;
    PoolFree(filter->Bits);
    PoolFree(filter);
}

VOID BloomFilterPrefetch(const BLOOM_FILTER* filter, const ULONG* positions, ULONG count) {
    for (ULONG i = 0; i < count; ++i) PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, filter->Bits + (positions[i] >> 3));
}

// Reads and rewrites a whole byte without atomics. Two writers could each drop the other's bit, so
// this relies on the insert lock.
VOID BloomFilterSetPositions(PBLOOM_FILTER filter, const ULONG* positions) {
    for (ULONG i = 0; i < filter->K; ++i) {
        UCHAR* byte = filter->Bits + (positions[i] >> 3);
        WriteUCharNoFence(byte, static_cast<UCHAR>(ReadUCharNoFence(byte) | (1u << (positions[i] & 7))));
    }
}

BOOLEAN BloomFilterContains(const BLOOM_FILTER* filter, ULONG64 h) {
    if (!BloomFilterUsable(filter)) return FALSE;
    const ULONG64 step = BloomFilterStep(h);
    // The first probe is h itself. Each later probe adds step, wrapping modulo 2^64.
    ULONG64 x = h;
    for (ULONG i = 0; i < filter->K; ++i, x += step) {
        if (!BitIsSet(filter->Bits, BloomFilterPosition(x, filter->Size))) return FALSE;
    }
    return TRUE;
}

BOOLEAN BloomFilterContainsAll(const BLOOM_FILTER* filter, ULONG64 h) {
    // The position buffer holds at most BLOOM_FILTER_MAX_K entries. A larger K, or an unusable
    // filter, goes through Contains instead.
    if (!BloomFilterUsable(filter) || filter->K > BLOOM_FILTER_MAX_K) return BloomFilterContains(filter, h);
    ULONG positions[BLOOM_FILTER_MAX_K];
    BloomFilterPositions(h, filter->Size, filter->K, positions);
    BloomFilterPrefetch(filter, positions, filter->K);
    for (ULONG i = 0; i < filter->K; ++i) {
        if (!BitIsSet(filter->Bits, positions[i])) return FALSE;
    }
    return TRUE;
}

// Prefetches the same bit that Contains tests first, because that probe uses x = h.
VOID BloomFilterPrefetchFirst(const BLOOM_FILTER* filter, ULONG64 h) {
    if (BloomFilterUsable(filter))
        PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, filter->Bits + (BloomFilterPosition(h, filter->Size) >> 3));
}
