// Blocklist lookups of the classify functions: an address in the IP set, a host name or one of its
// parents in the domain set. Lock-free at up to DISPATCH_LEVEL; any missing piece is a miss. The filters
// are 20 MiB each, so a probe is nearly always a cache miss. A miss usually ends at the first probe of
// the first filter, so only what is needed is computed and fetched, except that the parent walk hashes
// a few names together and fetches their first probes at once, and the second filter (reached only
// for a likely hit) has all its probes fetched together. The answers and the events are those of
// testing one name and one position after another.
#include "driver/domain_name.h"
#include "driver/driver_state.h"
#include "driver/include/qvwarden_device.h"
#include "driver/notification_queue.h"
#include "driver/policy_store.h"

namespace {

BOOLEAN HasItems(const BLOOM_FILTER* filter) { return filter != NULL && ReadNoFence(&filter->ItemCount) > 0; }

}  // namespace

BOOLEAN IsBlockedIpAddress(const IP_KEY* key, ULONG direction) {
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL || ReadNoFence(&state->Unloading) != 0 || key == NULL) return FALSE;
    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return FALSE;
    BOOLEAN blocked = FALSE;
    if (HasItems(store->Filter1)) {
        const SIZE_T length = key->IsV6 ? 16 : 4;
        const ULONG64 h1 = QvWardenKeyH1(key->Bytes, length);
        if (BloomFilterContains(store->Filter1, h1)) {
            const ULONG64 h2 = QvWardenKeyH2(key->Bytes, length);
            if (BloomFilterContainsAll(store->Filter2, h2)) {
                QueueBlockNotification(h1, h2, direction, BLOCK_KIND_IP);
                blocked = TRUE;
            }
        }
    }
    PolicyStoreRelease(store);
    return blocked;
}

BOOLEAN DomainSetContains(const BLOOM_FILTER* filter3, const BLOOM_FILTER* filter4, ULONG64 h1, const UCHAR* name,
                          SIZE_T length, ULONG direction) {
    if (!BloomFilterContains(filter3, h1)) return FALSE;
    const ULONG64 h2 = QvWardenDomainH2(name, length);
    if (!BloomFilterContainsAll(filter4, h2)) return FALSE;
    QueueBlockNotification(h1, h2, direction, BLOCK_KIND_DOMAIN);
    return TRUE;
}

BOOLEAN IsBlockedDomainName(const UCHAR* name, SIZE_T length, ULONG direction) {
    const UCHAR* trimmed;
    SIZE_T trimmedLength;
    if (!NormalizeDomainName(name, length, &trimmed, &trimmedLength)) return FALSE;
    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return FALSE;
    const BLOOM_FILTER* filter3 = store->Filter3;
    const BLOOM_FILTER* filter4 = store->Filter4;
    BOOLEAN blocked = FALSE;
    if (HasItems(filter3) && HasItems(filter4)) {
        USHORT offsets[DOMAIN_WALK_MAX_TESTS];
        const ULONG tests = DomainWalkOffsets(trimmed, trimmedLength, offsets);
        // A few names are hashed together and their first probes fetched before the first is tested.
        for (ULONG group = 0; group < tests && !blocked; group += DOMAIN_WALK_GROUP) {
            const ULONG inGroup = tests - group < DOMAIN_WALK_GROUP ? tests - group : DOMAIN_WALK_GROUP;
            ULONG64 h1[DOMAIN_WALK_GROUP];
            DomainWalkH1(trimmed, trimmedLength, offsets + group, inGroup, h1);
            for (ULONG i = 0; i < inGroup; ++i) BloomFilterPrefetchFirst(filter3, h1[i]);
            for (ULONG i = 0; i < inGroup && !blocked; ++i) {
                const SIZE_T offset = offsets[group + i];
                blocked =
                    DomainSetContains(filter3, filter4, h1[i], trimmed + offset, trimmedLength - offset, direction);
            }
        }
    }
    PolicyStoreRelease(store);
    return blocked;
}
