// The tagged, budgeted allocator behind every allocation of the driver.
#include "driver/pool_allocator.h"

#include "driver/driver_state.h"

PVOID PoolAllocate(SIZE_T size) {
    if (size == 0 || size > POOL_MAX_BLOCK_SIZE) return NULL;
    const SIZE_T total = size + sizeof(POOL_BLOCK_HEADER);

    // Reserve first, so that concurrent allocations can never overshoot the budget together.
    for (;;) {
        const LONG64 used = ReadNoFence64(&g_PoolBudget);
        if (used + (LONG64)total > POOL_BUDGET_LIMIT) return NULL;
        if (InterlockedCompareExchange64(&g_PoolBudget, used + (LONG64)total, used) == used) break;
    }

    POOL_BLOCK_HEADER* header = (POOL_BLOCK_HEADER*)ExAllocatePoolWithTag(
        (POOL_TYPE)(g_DefaultNonPagedPoolType | POOL_ZERO_ALLOCATION), total, QVWARDEN_POOL_TAG);
    if (header == NULL) {
        InterlockedExchangeAdd64(&g_PoolBudget, -(LONG64)total);
        return NULL;
    }
    if (!g_SystemZeroesPool) RtlZeroMemory(header, total);
    header->RequestedSize = size;
    header->HeaderWord = POOL_BLOCK_LIVE;
    return header + 1;
}

VOID PoolFree(PVOID block) {
    if (block == NULL) return;
    POOL_BLOCK_HEADER* header = (POOL_BLOCK_HEADER*)block - 1;
    if (header->HeaderWord != POOL_BLOCK_LIVE) return;
    header->HeaderWord = 0;
    // A size no allocation could have recorded means the header was overwritten: leaking the block is
    // safer than handing the pool a wrong address or the budget a wrong amount.
    if (header->RequestedSize > POOL_MAX_BLOCK_SIZE) return;
    InterlockedExchangeAdd64(&g_PoolBudget, -(LONG64)(header->RequestedSize + sizeof(POOL_BLOCK_HEADER)));
    ExFreePoolWithTag(header, QVWARDEN_POOL_TAG);
}
