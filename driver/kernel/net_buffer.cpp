// NdisGetDataBuffer and MDL mapping over the chains that net_buffer_chain.cpp builds, with the
// failures tests inject: a mapping the system cannot make, a data-buffer call that gives up.
#include <atomic>

#include "driver/kernel/host_internal.h"
#include "driver/kernel/net_buffer_chain.h"

namespace qvsky::kernel {
namespace {

// Failures still to inject; each failing call uses one up.
std::atomic<unsigned> g_getDataBufferFailures{0};
std::atomic<unsigned> g_mappingFailures{0};
std::atomic<unsigned> g_mappingsMade{0};
// Set before the checks, so a call that then fails still reports its priority.
std::atomic<ULONG> g_lastMappingPriority{0};

// Uses up one injected failure if any are left. When the compare-exchange loses a race, `left` is
// reloaded and the loop retries, so a count of 2 lets exactly two calls, from any threads, answer
// true.
bool TakeFailure(std::atomic<unsigned>& counter) {
    unsigned left = counter.load();
    while (left > 0) {
        if (counter.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

// An MDL already mapped answers its mapping, and one of non-paged pool answers its own virtual
// address. Any other is mapped here with BugCheckOnFailure FALSE, so an injected mapping failure
// comes back as NULL.
PUCHAR SystemAddressOf(PMDL mdl) {
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0 ? (PUCHAR)mdl->MappedSystemVa
                                                              : (PUCHAR)MmGetMdlVirtualAddress(mdl);
    }
    return (PUCHAR)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE, NormalPagePriority);
}

}  // namespace

void FailNdisGetDataBuffer(unsigned times) { g_getDataBufferFailures = times; }
void FailMdlMappings(unsigned times) { g_mappingFailures = times; }
unsigned MdlMappingsMade() { return g_mappingsMade.load(); }
ULONG LastMdlMappingPriority() { return g_lastMappingPriority.load(); }

void ResetNetBufferControls() {
    g_getDataBufferFailures = 0;
    g_mappingFailures = 0;
    g_mappingsMade = 0;
    g_lastMappingPriority = 0;
}

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                         ULONG Priority) {
    UNREFERENCED_PARAMETER(CacheType);
    RequireIrqlAtMost(AccessMode == KernelMode ? DISPATCH_LEVEL : APC_LEVEL, "MmMapLockedPagesSpecifyCache");
    g_lastMappingPriority = Priority;
    if (MemoryDescriptorList == NULL || RequestedAddress != NULL) {
        KernelFault("MmMapLockedPagesSpecifyCache: no MDL, or a requested address this layer cannot honour");
    }
    if (TakeFailure(g_mappingFailures)) {
        if (BugCheckOnFailure) KernelFault("MmMapLockedPagesSpecifyCache: no system address space left");
        return NULL;
    }
    PMDL mdl = MemoryDescriptorList;
    // A second mapping of the same MDL answers the first and is not counted in MdlMappingsMade.
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) return mdl->MappedSystemVa;
    // The builder keeps the real bytes of an unmapped MDL in its Process slot; the virtual address
    // shows a decoy, as a user-space address would be of no use here.
    mdl->MappedSystemVa = mdl->Process;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    ++g_mappingsMade;
    return mdl->MappedSystemVa;
}

PVOID NTAPI NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                              UINT AlignOffset) {
    UNREFERENCED_PARAMETER(AlignMultiple);
    UNREFERENCED_PARAMETER(AlignOffset);
    RequireIrqlAtMost(DISPATCH_LEVEL, "NdisGetDataBuffer");
    if (NetBuffer == NULL) KernelFault("NdisGetDataBuffer: no net buffer");
    // Zero bytes, or more than the net buffer holds, answer NULL before an injected failure is
    // used up.
    if (BytesNeeded == 0 || BytesNeeded > NET_BUFFER_DATA_LENGTH(NetBuffer)) return NULL;
    if (TakeFailure(g_getDataBufferFailures)) return NULL;
    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    // With the current MDL holding ByteCount 10 and the data at offset 4, up to 6 bytes come back
    // as a pointer into the mapping; 7 go to the copy below.
    if (mdl != NULL && MmGetMdlByteCount(mdl) - offset >= BytesNeeded) {
        PUCHAR base = SystemAddressOf(mdl);
        return base == NULL ? NULL : base + offset;
    }
    if (Storage == NULL) return NULL;
    ULONG copied = 0;
    // Only the first MDL is read from the data offset; each later one is read from its start, and
    // each gives at most what is still missing. A mapping failure partway answers NULL with
    // Storage partly written.
    for (; mdl != NULL && copied < BytesNeeded; mdl = mdl->Next, offset = 0) {
        PUCHAR base = SystemAddressOf(mdl);
        if (base == NULL) return NULL;
        ULONG take = MmGetMdlByteCount(mdl) - offset;
        if (take > BytesNeeded - copied) take = BytesNeeded - copied;
        RtlCopyMemory((PUCHAR)Storage + copied, base + offset, take);
        copied += take;
    }
    if (copied < BytesNeeded) KernelFault("NdisGetDataBuffer: the MDL chain is shorter than the net buffer");
    return Storage;
}

}  // extern "C"
