// The blocklist store: the IP set and the domain set, each two Bloom filters (one per hash of the pair),
// loaded in batches, emptied in place by a clear, and looked up lock-free by the classify functions.
// Every use of the current store holds the state's store rundown and one counted reference, so a clear
// can wait out running users and unload can free the store once the last reference is gone.
#pragma once

#include "driver/bloom_filter.h"
#include "driver/kernel/kernel.h"

typedef enum _POLICY_SET {
    PolicySetIp = 0,
    PolicySetDomain = 1,
} POLICY_SET;

inline constexpr ULONG POLICY_STORE_TAG = 0x44424653;  // "SFBD" in memory order
inline constexpr ULONG POLICY_STORE_K_H1 = 5;          // probes of filters 1 and 3
inline constexpr ULONG POLICY_STORE_K_H2 = 20;         // probes of filters 2 and 4

typedef struct _POLICY_STORE {
    ULONG Tag;                          // POLICY_STORE_TAG while valid, 0 once freed
    PBLOOM_FILTER Filter1;              // IP set, h1
    PBLOOM_FILTER Filter2;              // IP set, h2
    PBLOOM_FILTER Filter3;              // domain set, h1
    PBLOOM_FILTER Filter4;              // domain set, h2
    volatile LONG ReferenceCount;       // 1 = the driver state's own reference
    LONG Generation;                    // g_StoreGeneration after its increment at creation
    volatile LONG Retired;              // 1 once taken out of the driver state
    KSPIN_LOCK InsertLock;              // serialises insertions into both sets
    struct _POLICY_STORE* NextRetired;  // link in the state's retired list
} POLICY_STORE, *PPOLICY_STORE;

#pragma pack(push, 1)
// A looked-up address. IPv6: the 16 bytes in network order. IPv4: the host-order 32-bit value the
// platform hands over, stored little-endian in Bytes[0..3] (1.2.3.4 is hashed as 4, 3, 2, 1).
typedef struct _IP_KEY {
    UCHAR IsV6;
    UCHAR Bytes[16];
} IP_KEY, *PIP_KEY;
#pragma pack(pop)
static_assert(sizeof(_IP_KEY) == 17);

// Store with four empty filters (k = 5, 20, 5, 20) and one reference, the caller's to install as the
// state's current store. Any allocation failure frees what was made: STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS PolicyStoreCreate(_Out_ PPOLICY_STORE* store);

// TRUE with one counted reference on the current store and the store rundown held; FALSE (store NULL)
// when the state is missing or unloading, a clear is running, or there is no current store.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN PolicyStoreAcquire(_Out_ PPOLICY_STORE* store);

// Drops what PolicyStoreAcquire took.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID PolicyStoreRelease(_In_opt_ PPOLICY_STORE store);

// Frees the store once its references are gone (waits up to 30 s for a retired store, polls 10 s for one
// still current). TRUE when freed; FALSE leaves it to the caller (the retired list).
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN PolicyStoreTryFree(_In_ PPOLICY_STORE store);

// Frees the stores on the retired list. With `wait`, retries every second until each is freed; without
// it, a store that still has references goes back on the list and the purge stops.
_IRQL_requires_(PASSIVE_LEVEL) VOID PurgeRetiredStores(BOOLEAN wait);

// IOCTL_ADD_IP_HASHES / IOCTL_ADD_DOMAIN_HASHES: a _HASH_BATCH. A batch refused for capacity changes
// nothing; an accepted one is inserted whole.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS
    AddHashBatch(POLICY_SET set, _In_reads_bytes_opt_(inputLength) const VOID* buffer, ULONG inputLength);

// IOCTL_CLEAR_HASHES: empties both sets in place, excluding every other store user meanwhile.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ClearHashSets(VOID);

// IOCTL_GET_HASH_COUNTS: a _HASH_COUNTS; *bytesReturned is 8 on success, else 0.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    GetHashCounts(_Out_writes_bytes_opt_(outputLength) PVOID output, ULONG outputLength, _Out_ ULONG* bytesReturned);

// TRUE when the address is in the IP set; a block event of kind BLOCK_KIND_IP has then been queued.
// The callers skip the unspecified addresses (0.0.0.0, ::).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsBlockedIpAddress(_In_opt_ const IP_KEY* key, ULONG direction);

// TRUE when the trimmed name or one of its parent domains (never a single label) is in the domain set;
// a block event of kind BLOCK_KIND_DOMAIN has then been queued for the first one found.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsBlockedDomainName(_In_reads_bytes_opt_(length) const UCHAR* name, SIZE_T length, ULONG direction);

// Exact-name test of an already normalised, non-empty name whose `h1` the caller computed (the parent
// walk hashes several names together), against filters 3 and 4 that both hold items; queues the block
// event on a hit. The caller holds a store reference.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    DomainSetContains(const BLOOM_FILTER* filter3, const BLOOM_FILTER* filter4, ULONG64 h1,
                      _In_reads_bytes_(length) const UCHAR* name, SIZE_T length, ULONG direction);

// The store steps of unload: waits out the rundown, takes the store out of the state, retires it, drops
// the state's reference and frees it, then frees every retired store, retrying each second until all
// are gone.
_IRQL_requires_(PASSIVE_LEVEL) VOID PolicyStoreTeardown(VOID);
