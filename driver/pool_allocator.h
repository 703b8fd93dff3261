// The driver's one allocator. Every block comes from non-paged (no-execute where the system has it)
// pool, zero-filled, behind a 16-byte header that records its size, and counts against one global
// budget, so that no path can take the machine's non-paged pool past a fixed ceiling.
#pragma once

#include "driver/kernel/kernel.h"

// A pool tag as the platform stores it: the four characters in memory order.
constexpr ULONG MakePoolTag(char a, char b, char c, char d) {
    return (ULONG)(UCHAR)a | ((ULONG)(UCHAR)b << 8) | ((ULONG)(UCHAR)c << 16) | ((ULONG)(UCHAR)d << 24);
}

// The driver's pool tags. Every block of the driver, the stream-buffer lookaside entries included,
// carries the one tag "QVWk".
inline constexpr ULONG QVWARDEN_POOL_TAG = MakePoolTag('Q', 'V', 'W', 'k');

// The header in front of every block handed out.
typedef struct _POOL_BLOCK_HEADER {
    ULONG64 RequestedSize;  // bytes asked for, header not counted
    ULONG HeaderWord;       // POOL_BLOCK_LIVE while the block is live, 0 once freed
    ULONG Reserved;
} POOL_BLOCK_HEADER;
static_assert(sizeof(POOL_BLOCK_HEADER) == 16);

inline constexpr ULONG POOL_BLOCK_LIVE = 0x51565741;      // 'QVWA' as a multi-character constant
inline constexpr SIZE_T POOL_MAX_BLOCK_SIZE = 0x6400000;  // 100 MiB per block
inline constexpr LONG64 POOL_BUDGET_LIMIT = 0xC800000;    // 200 MiB for the whole driver

// A zero-filled block of `size` bytes, or NULL when the size is 0 or above 100 MiB, when the driver's
// total would pass 200 MiB, or when the pool has no room. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) PVOID PoolAllocate(SIZE_T size);

// Frees a block of PoolAllocate; NULL and anything without a live header are ignored. Up to
// DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID PoolFree(_In_opt_ PVOID block);
