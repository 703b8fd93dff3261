// One Bloom filter of a blocklist set: a 20 MiB bit array probed at k positions derived from one 64-bit
// hash. Bits are only ever set between clears, so lookups read them without a lock; a lookup racing an
// insertion can miss the item being inserted but never sees a false hit from it.
#pragma once

#include "driver/kernel/kernel.h"

typedef struct _BLOOM_FILTER {
    PUCHAR Bits;              // Size bytes, zero-filled at creation and by every clear
    ULONG Size;               // bytes of Bits
    ULONG K;                  // positions per item
    volatile LONG ItemCount;  // items added since the last clear
} BLOOM_FILTER, *PBLOOM_FILTER;

inline constexpr ULONG BLOOM_FILTER_BYTES = 0x1400000;  // 167,772,160 bits
inline constexpr ULONG BLOOM_FILTER_MAX_K = 20;

// Where the probes of `h` start and how far apart they are (modulo 2^64).
FORCEINLINE ULONG64 BloomFilterStep(ULONG64 h) {
    const ULONG64 step = h >> 32;
    return step != 0 ? step : h * 0x9E3779B97F4A7C15ull;
}

// The bit number probed for x = h + i * step in a filter of `sizeBytes` bytes.
FORCEINLINE ULONG BloomFilterPosition(ULONG64 x, ULONG sizeBytes) {
    const ULONG y = static_cast<ULONG>(x >> 32) ^ static_cast<ULONG>(x);
    return static_cast<ULONG>((y * (static_cast<ULONG64>(sizeBytes) * 8)) >> 32);
}

// The k probe positions (bit numbers) of `h`, in probe order.
FORCEINLINE VOID BloomFilterPositions(ULONG64 h, ULONG sizeBytes, ULONG k, _Out_ ULONG* positions) {
    const ULONG64 step = BloomFilterStep(h);
    ULONG64 x = h;
    for (ULONG i = 0; i < k; ++i, x += step) positions[i] = BloomFilterPosition(x, sizeBytes);
}

// Allocates a filter of BLOOM_FILTER_BYTES with `k` positions per item; STATUS_INSUFFICIENT_RESOURCES
// leaves nothing allocated.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS BloomFilterCreate(ULONG k, _Out_ PBLOOM_FILTER* filter);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID BloomFilterFree(_In_opt_ PBLOOM_FILTER filter);

// Whether the filter can answer at all: record, bit array, size and k present.
FORCEINLINE BOOLEAN BloomFilterUsable(const BLOOM_FILTER* filter) {
    return filter != NULL && filter->Bits != NULL && filter->Size != 0 && filter->K != 0;
}

// Starts loading the cache lines of the given positions, so the misses to a 20 MiB array overlap
// instead of following each other.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    BloomFilterPrefetch(const BLOOM_FILTER* filter, const ULONG* positions, ULONG count);

// Sets the filter->K bits at `positions`. Caller holds the store's insert lock.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID BloomFilterSetPositions(PBLOOM_FILTER filter, const ULONG* positions);

// Membership of `h`: FALSE for a missing filter, a null bit array, a zero size or k = 0. Each position
// is computed and tested only once the bits before it were set, as a miss nearly always ends at the
// first probe: nothing more is computed or fetched (a fetch costs a TLB entry and a cache line).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN BloomFilterContains(const BLOOM_FILTER* filter, ULONG64 h);

// The same answer, all probes computed and prefetched before the first is tested: for the second filter
// of a set, reached only when the first one held the item, so every probe will almost surely be read.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN BloomFilterContainsAll(const BLOOM_FILTER* filter, ULONG64 h);

// Starts loading the line of the first probe of `h`: the parent walk of a host name issues this for
// a few names before it tests the first of them.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID BloomFilterPrefetchFirst(const BLOOM_FILTER* filter, ULONG64 h);
