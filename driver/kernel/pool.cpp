// Pool: blocks from the C heap, each recorded with its tag, size and kind, so that a wrong tag, a
// double or wild free, and leaks are reported by name. Failure injection makes chosen allocations
// fail. Uninitialised blocks are filled with a pattern so that code relying on zeroes shows it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "driver/kernel/host_control.h"
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

constexpr int kUninitialisedFill = 0xA5;

// Each live block's tag, checked on free; its size, for the usage totals; and whether it was
// paged, which sets the IRQL limit of its free.
struct Block {
    ULONG tag;
    SIZE_T size;
    bool paged;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<PVOID, Block> blocks;
    std::map<ULONG, PoolTagUsage> usage;
    // Numbers every allocation call from 1, failed ones included, and is never reset, so a
    // failAttempt of 0 fails none.
    ULONGLONG attempts = 0;
    ULONGLONG failAttempt = 0;
    std::set<ULONG> failTags;
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

// Lowest byte first, with unprintable bytes shown as '?': the bytes 'a','b','c','d' from low to
// high print as abcd.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

PVOID Allocate(bool paged, bool zero, SIZE_T size, ULONG tag, const char* routine) {
    RequireIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, routine);
    // The heap's 16-byte alignment matches 64-bit pool blocks. The block is taken first, so that one
    // acquisition of the lock counts the attempt, checks the injected faults and records the block.
    PVOID block = zero ? std::calloc(1, size == 0 ? 1 : size) : std::malloc(size == 0 ? 1 : size);
    // A zero-byte request takes one heap byte so the block has an address of its own; the fill
    // covers only the requested bytes.
    if (block != NULL && !zero) {
        std::memset(block, kUninitialisedFill, size);
    }
    Pool& pool = ThePool();
    std::unique_lock guard(pool.lock);
    const ULONGLONG attempt = ++pool.attempts;
    // A heap failure, the chosen attempt or a failing tag answers NULL. The block is freed outside
    // the lock, and the attempt stays counted.
    if (block == NULL || attempt == pool.failAttempt || pool.failTags.count(tag) != 0) {
        guard.unlock();
        std::free(block);
        return NULL;
    }
    pool.blocks.emplace(block, Block{tag, size, paged});
    // allocations counts only successful calls, while liveBlocks and liveBytes fall again on free.
    PoolTagUsage& usage = pool.usage[tag];
    usage.tag = tag;
    ++usage.liveBlocks;
    usage.liveBytes += size;
    ++usage.allocations;
    return block;
}

}  // namespace

PoolTagUsage PoolUsageOf(ULONG tag) {
    return Locked(ThePool(), [tag](Pool& pool) {
        const auto found = pool.usage.find(tag);
        // A tag with no record answers zero counts without adding one.
        return found == pool.usage.end() ? PoolTagUsage{tag, 0, 0, 0} : found->second;
    });
}

std::string PoolLeakReport() {
    return Locked(ThePool(), [](Pool& pool) {
        std::string report;
        // Numeric tag order, only tags with live blocks.
        for (const auto& [tag, usage] : pool.usage) {
            if (usage.liveBlocks != 0) {
                char line[96];
                std::snprintf(line, sizeof line, "pool tag '%s': %lu blocks, %lu bytes\n", TagText(tag).c_str(),
                              (unsigned long)usage.liveBlocks, (unsigned long)usage.liveBytes);
                report += line;
            }
        }
        return report;
    });
}

ULONGLONG PoolAllocationAttempts() {
    return Locked(ThePool(), [](Pool& pool) { return pool.attempts; });
}

// Attempt numbers are absolute: to fail the next call, pass PoolAllocationAttempts() + 1.
void FailPoolAllocationNumber(ULONGLONG attempt) {
    Locked(ThePool(), [attempt](Pool& pool) { pool.failAttempt = attempt; });
}

void FailPoolAllocationsWithTag(ULONG tag) {
    Locked(ThePool(), [tag](Pool& pool) { pool.failTags.insert(tag); });
}

void ClearPoolFaults() {
    Locked(ThePool(), [](Pool& pool) {
        pool.failAttempt = 0;
        pool.failTags.clear();
    });
}

// Clears injected faults only; the attempt count and usage totals stay.
void ResetPoolControls() { ClearPoolFaults(); }

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // The NX and zeroing bits are stripped before the kind is checked, so NonPagedPool with either
    // bit is accepted.
    const int kind = PoolType & ~(POOL_NX_ALLOCATION | POOL_ZERO_ALLOCATION);
    if (kind != NonPagedPool && kind != PagedPool && kind != NonPagedPoolCacheAligned) {
        KernelFault("ExAllocatePoolWithTag: pool type %d is not supported by this layer", (int)PoolType);
    }
    // Without zeroing the block is pattern-filled, also when the zero bit is set but
    // PoolZeroingSupported() answers false.
    const bool zero = (PoolType & POOL_ZERO_ALLOCATION) != 0 && PoolZeroingSupported();
    return Allocate(kind == PagedPool, zero, NumberOfBytes, Tag, "ExAllocatePoolWithTag");
}

PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    const POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    // Exactly one kind flag must be set: NON_PAGED together with PAGED, or no kind flag at all,
    // faults.
    if (kinds != POOL_FLAG_NON_PAGED && kinds != POOL_FLAG_NON_PAGED_EXECUTE && kinds != POOL_FLAG_PAGED) {
        KernelFault("ExAllocatePool2: flags 0x%llX name no single pool type", Flags);
    }
    if (Tag == 0) {
        KernelFault("ExAllocatePool2: tag 0");
    }
    return Allocate(kinds == POOL_FLAG_PAGED, (Flags & POOL_FLAG_UNINITIALIZED) == 0, NumberOfBytes, Tag,
                    "ExAllocatePool2");
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    if (P == NULL) {
        KernelFault("ExFreePoolWithTag(NULL)");
    }
    Pool& pool = ThePool();
    Block block;
    {
        std::lock_guard guard(pool.lock);
        const auto found = pool.blocks.find(P);
        if (found == pool.blocks.end()) {
            KernelFault("ExFreePoolWithTag: %p is not a live pool block (freed twice?)", P);
        }
        // Copied before the erase, since the record's size, tag and kind are needed after the
        // entry is gone.
        block = found->second;
        // Tag 0 skips the tag check.
        if (Tag != 0 && Tag != block.tag) {
            KernelFault("ExFreePoolWithTag: %p has tag '%s', freed with '%s'", P, TagText(block.tag).c_str(),
                        TagText(Tag).c_str());
        }
        pool.blocks.erase(found);
        PoolTagUsage& usage = pool.usage[block.tag];
        --usage.liveBlocks;
        usage.liveBytes -= block.size;
    }
    // Checked once the record is read, since the IRQL limit depends on the block's recorded kind.
    RequireIrqlAtMost(block.paged ? APC_LEVEL : DISPATCH_LEVEL, "ExFreePoolWithTag");
    std::free(P);
}

}  // extern "C"
