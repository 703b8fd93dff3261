// The NDIS subset the inspection callouts read: memory descriptor lists, net buffers and net buffer
// lists with their accessors, and the two routines that make their bytes reachable. A net buffer's data
// may start anywhere inside its first MDL and run across any number of MDLs, so a reader either gets a
// contiguous pointer from NdisGetDataBuffer or walks the chain itself.
#pragma once

#include "driver/kernel/memory_manager.h"
#include "driver/kernel/nt_types.h"

// The MDL flags the readers test: a system-space mapping exists, or the pages are non-paged pool
// (so StartVa is already a system address).
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;  // valid while MDL_MAPPED_TO_SYSTEM_VA is set
    PVOID StartVa;         // page-aligned start of the described buffer
    ULONG ByteCount;
    ULONG ByteOffset;  // where the buffer starts within the first page
} MDL, *PMDL;

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PUCHAR)(Mdl)->StartVa + (Mdl)->ByteOffset))

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;

typedef struct _NET_BUFFER {
    struct _NET_BUFFER* Next;
    PMDL CurrentMdl;         // the MDL that holds the first data byte
    ULONG CurrentMdlOffset;  // the first data byte's offset within CurrentMdl
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;  // from the start of MdlChain
} NET_BUFFER, *PNET_BUFFER;

typedef struct _NET_BUFFER_LIST {
    struct _NET_BUFFER_LIST* Next;
    PNET_BUFFER FirstNetBuffer;
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_NEXT_NB(Nb) ((Nb)->Next)
#define NET_BUFFER_FIRST_MDL(Nb) ((Nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(Nb) ((Nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(Nb) ((Nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(Nb) ((Nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(Nb) ((Nb)->DataOffset)
#define NET_BUFFER_LIST_NEXT_NBL(Nbl) ((Nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(Nbl) ((Nbl)->FirstNetBuffer)

extern "C" {

// A pointer to the first `BytesNeeded` data bytes of the net buffer. When they lie in one mapped MDL
// the pointer is into the data itself; otherwise, with `Storage`, they are copied there and `Storage`
// is answered; NULL when they are not contiguous and there is no storage, when the net buffer holds
// fewer bytes, or when the system cannot map the pages. Up to DISPATCH_LEVEL.
PVOID NTAPI NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                              UINT AlignOffset);

// A system-space address for the locked pages of an MDL, or NULL when none can be made (with
// BugCheckOnFailure FALSE). Up to DISPATCH_LEVEL for kernel-mode mappings.
PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                         ULONG Priority);

}  // extern "C"
