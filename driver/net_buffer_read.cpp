// The MDL walk of the inspection callouts. The data may begin inside the current MDL and end inside a
// later one; bytes of the chain outside the net buffer's data are never read.
#include "driver/net_buffer_read.h"

#include "driver/driver_state.h"
#include "driver/filtering_registration.h"

// Walks the chain from the current MDL, using up the offset until it lands inside one. For
// example, an offset of 1500 over MDLs of 1000 and 2000 bytes skips the first and starts 500 bytes
// into the second.
SIZE_T CopyNetBufferByHand(PNET_BUFFER netBuffer, SIZE_T count, UCHAR* destination) {
    SIZE_T wanted = NET_BUFFER_DATA_LENGTH(netBuffer);
    if (wanted > count) wanted = count;
    SIZE_T copied = 0;
    SIZE_T offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer); mdl != NULL && copied < wanted; mdl = mdl->Next) {
        const SIZE_T inMdl = MmGetMdlByteCount(mdl);
        if (offset >= inMdl) {
            offset -= inMdl;
            continue;
        }
        const UCHAR* base;
        // An MDL that is already mapped, or comes from nonpaged pool, has a usable address; any
        // other is mapped here with the configured priority and flags.
        if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
            base = (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0 ? (const UCHAR*)mdl->MappedSystemVa
                                                                  : (const UCHAR*)MmGetMdlVirtualAddress(mdl);
        } else {
            base = (const UCHAR*)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                                                              g_StreamMdlPriority | g_MdlMappingFlags);
        }
        // A mapping that fails ends the copy, so the caller gets only the bytes taken before this
        // MDL.
        if (base == NULL) break;
        SIZE_T take = inMdl - offset;
        if (take > wanted - copied) take = wanted - copied;
        RtlCopyMemory(destination + copied, base + offset, take);
        copied += take;
        // Only the first MDL read can start part-way; each later one is read from its start.
        offset = 0;
    }
    return copied;
}

SIZE_T CopyNetBufferData(PNET_BUFFER netBuffer, SIZE_T count, UCHAR* destination) {
    SIZE_T wanted = NET_BUFFER_DATA_LENGTH(netBuffer);
    if (wanted > count) wanted = count;
    if (wanted == 0) return 0;
    const UCHAR* bytes = (const UCHAR*)NdisGetDataBuffer(netBuffer, (ULONG)wanted, destination, 1, 0);
    // When NDIS gives nothing, the hand walk copies the same `wanted` bytes.
    if (bytes == NULL) return CopyNetBufferByHand(netBuffer, wanted, destination);
    // Data handed back in place is copied over, so the bytes always end up in `destination`.
    if (bytes != destination) RtlCopyMemory(destination, bytes, wanted);
    return wanted;
}
