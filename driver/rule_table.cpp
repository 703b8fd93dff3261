// The address rule table and its control requests. Requests are validated twice: once before the lock
// with the time of arrival and once under it, after expired rules were purged, so a rule that expires
// in between is refused and a refused request never leaves the table half changed.
#include "driver/rule_table.h"

#include "driver/driver_state.h"
#include "driver/pool_allocator.h"

namespace {

LONG64 SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

BOOLEAN AllZero(const UCHAR* bytes, ULONG from, ULONG to) {
    for (ULONG i = from; i < to; ++i) {
        if (bytes[i] != 0) return FALSE;
    }
    return TRUE;
}

// Zero when the flag is clear, non-zero when it is set.
BOOLEAN PresentExactlyWithFlag(ULONG flags, ULONG flag, BOOLEAN present) { return ((flags & flag) != 0) == present; }

ULONG Specificity(const IP_RULE& rule) {
    ULONG specificity = (rule.Family != IP_RULE_FAMILY_ANY) + (rule.Direction != IP_RULE_DIRECTION_BOTH);
    for (ULONG flags = rule.Flags & IP_RULE_FLAGS_ALL; flags != 0; flags &= flags - 1) ++specificity;
    return specificity;
}

BOOLEAN SameAddress(const IP_RULE& rule, const UCHAR* ruleAddress, BOOLEAN has, const UCHAR* address) {
    return has && RtlEqualMemory(ruleAddress, address, rule.Family == IP_RULE_FAMILY_IPV4 ? 4 : 16);
}

// Request indices in ascending order of the (distinct) ids that idAt(0..count) gives, so that one pass
// over the table finds a slot's id in the request by binary search. Sorted before the rule lock is
// taken.
template <typename IdAt>
VOID OrderById(ULONG count, IdAt idAt, USHORT* order) {
    for (ULONG i = 0; i < count; ++i) {
        const uint64_t id = idAt(i);
        ULONG at = i;
        for (; at > 0 && idAt(order[at - 1]) > id; --at) order[at] = order[at - 1];
        order[at] = static_cast<USHORT>(i);
    }
}

// The request index of `id`, or `count` when the request has none.
template <typename IdAt>
ULONG FindInRequest(ULONG count, IdAt idAt, const USHORT* order, ULONG64 id) {
    ULONG low = 0, high = count;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        const ULONG64 at = idAt(order[middle]);
        if (at == id) return order[middle];
        if (at < id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return count;
}

// The ids of a request as a bit each (2,048 bits, the ids spread by a multiplicative hash): a slot
// whose id's bit is clear is not in the request, which is true of most slots, so that the pass under
// the lock searches the request for few of them. Filled before the lock is taken.
struct IdFilter {
    ULONG64 words[32] = {};

    static ULONG Bit(uint64_t id) { return static_cast<ULONG>((id * 0x9E3779B97F4A7C15ULL) >> 53); }
    VOID Add(uint64_t id) { words[Bit(id) / 64] |= 1ULL << (Bit(id) % 64); }
    BOOLEAN MayHold(uint64_t id) const { return (words[Bit(id) / 64] >> (Bit(id) % 64)) & 1; }
};

// The first free slot at or after `from`, or the capacity.
ULONG NextFreeSlot(const DRIVER_STATE* state, ULONG from) {
    while (from < state->RuleCapacity && state->RuleTable[from].InUse) ++from;
    return from;
}

// Slots are packed: their rules' fields are read by value, never through a reference to the rule.
BOOLEAN Expired(LONG64 expiry, LONG64 now) { return expiry > 0 && expiry <= now; }

// The live, block and allow rules, counted as the slots are walked.
struct RuleTally {
    LONG live = 0;
    LONG block = 0;
    LONG allow = 0;

    VOID Count(ULONG action) {
        ++live;
        block += action == IP_RULE_ACTION_BLOCK;
        allow += action == IP_RULE_ACTION_ALLOW;
    }
};

// Stores the counters atomically, and copies them into `counts` when given (its last field is left
// alone).
VOID StoreTally(DRIVER_STATE* state, const RuleTally& tally, IP_RULE_COUNTS* counts) {
    InterlockedExchange(&state->LiveRules, tally.live);
    InterlockedExchange(&state->BlockRules, tally.block);
    InterlockedExchange(&state->AllowRules, tally.allow);
    if (counts != NULL) {
        counts->LiveRules = static_cast<uint32_t>(tally.live);
        counts->BlockRules = static_cast<uint32_t>(tally.block);
        counts->AllowRules = static_cast<uint32_t>(tally.allow);
    }
}

BOOLEAN TableReady(DRIVER_STATE* state) {
    return state != NULL && state->RuleTable != NULL && state->RuleCapacity != 0;
}

// Version and count of a rule request header, and whether the length is exactly header + count items.
BOOLEAN RequestShapeValid(const VOID* buffer, ULONG inputLength, ULONG itemSize, ULONG* count) {
    if (buffer == NULL || inputLength < QVWARDEN_RULE_REQUEST_HEADER_SIZE) return FALSE;
    const auto* header = static_cast<const _IP_RULE_REQUEST*>(buffer);
    *count = header->Count;
    return header->Version == IP_RULE_REQUEST_VERSION && *count != 0 && *count <= QVWARDEN_MAX_RULES_PER_REQUEST &&
           inputLength == QVWARDEN_RULE_REQUEST_HEADER_SIZE + itemSize * *count;
}

// Whether the `count` ids that idAt(0..count) gives are all non-zero and distinct.
template <typename IdAt>
BOOLEAN IdsNonZeroAndDistinct(ULONG count, IdAt idAt) {
    for (ULONG i = 0; i < count; ++i) {
        const uint64_t id = idAt(i);
        if (id == 0) return FALSE;
        for (ULONG j = i + 1; j < count; ++j) {
            if (idAt(j) == id) return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

BOOLEAN ValidateIpRule(const IP_RULE* rule, LONG64 now) {
    const ULONG flags = rule->Flags;
    if (rule->Version != IP_RULE_VERSION || rule->Size != sizeof(_IP_RULE) || rule->Id == 0 ||
        !AllZero(rule->Reserved, 0, sizeof(rule->Reserved))) {
        return FALSE;
    }
    if ((rule->Action != IP_RULE_ACTION_BLOCK && rule->Action != IP_RULE_ACTION_ALLOW) ||
        rule->Direction > IP_RULE_DIRECTION_BOTH ||
        (rule->Family != IP_RULE_FAMILY_ANY && rule->Family != IP_RULE_FAMILY_IPV4 &&
         rule->Family != IP_RULE_FAMILY_IPV6) ||
        flags < 1 || flags > IP_RULE_FLAGS_ALL) {
        return FALSE;
    }
    if (!PresentExactlyWithFlag(flags, IP_RULE_FLAG_PROTOCOL, rule->Protocol != 0) ||
        !PresentExactlyWithFlag(flags, IP_RULE_FLAG_LOCAL_PORT, rule->LocalPort != 0) ||
        !PresentExactlyWithFlag(flags, IP_RULE_FLAG_REMOTE_PORT, rule->RemotePort != 0) ||
        !PresentExactlyWithFlag(flags, IP_RULE_FLAG_LOCAL_ADDRESS, !AllZero(rule->LocalAddress, 0, 16)) ||
        !PresentExactlyWithFlag(flags, IP_RULE_FLAG_REMOTE_ADDRESS, !AllZero(rule->RemoteAddress, 0, 16))) {
        return FALSE;
    }
    if (flags & (IP_RULE_FLAG_LOCAL_ADDRESS | IP_RULE_FLAG_REMOTE_ADDRESS)) {
        if (rule->Family != IP_RULE_FAMILY_IPV4 && rule->Family != IP_RULE_FAMILY_IPV6) return FALSE;
        if (rule->Family == IP_RULE_FAMILY_IPV4 &&
            (!AllZero(rule->LocalAddress, 4, 16) || !AllZero(rule->RemoteAddress, 4, 16))) {
            return FALSE;
        }
    }
    return rule->Expiry <= 0 || rule->Expiry > now;
}

BOOLEAN RuleMatches(const IP_RULE* rule, const CONNECTION_TUPLE* tuple) {
    const ULONG flags = rule->Flags;
    if (rule->Direction != IP_RULE_DIRECTION_BOTH && rule->Direction != tuple->Direction) return FALSE;
    if (rule->Family != IP_RULE_FAMILY_ANY && rule->Family != tuple->Family) return FALSE;
    if ((flags & IP_RULE_FLAG_PROTOCOL) && !(tuple->HasProtocol && tuple->Protocol == rule->Protocol)) return FALSE;
    if ((flags & IP_RULE_FLAG_LOCAL_PORT) && !(tuple->HasLocalPort && tuple->LocalPort == rule->LocalPort)) {
        return FALSE;
    }
    if ((flags & IP_RULE_FLAG_REMOTE_PORT) && !(tuple->HasRemotePort && tuple->RemotePort == rule->RemotePort)) {
        return FALSE;
    }
    if ((flags & IP_RULE_FLAG_LOCAL_ADDRESS) &&
        !SameAddress(*rule, rule->LocalAddress, tuple->HasLocalAddress, tuple->LocalAddress)) {
        return FALSE;
    }
    if ((flags & IP_RULE_FLAG_REMOTE_ADDRESS) &&
        !SameAddress(*rule, rule->RemoteAddress, tuple->HasRemoteAddress, tuple->RemoteAddress)) {
        return FALSE;
    }
    return TRUE;
}

VOID RecountRules(IP_RULE_COUNTS* counts) {
    DRIVER_STATE* state = g_DriverState;
    RuleTally tally;
    if (state->RuleTable != NULL) {
        for (ULONG i = 0; i < state->RuleCapacity; ++i) {
            if (state->RuleTable[i].InUse) tally.Count(state->RuleTable[i].Rule.Action);
        }
    }
    StoreTally(state, tally, counts);
}

ULONG PurgeExpiredRules(LONG64 now) {
    DRIVER_STATE* state = g_DriverState;
    if (state->RuleTable == NULL) return 0;
    ULONG removed = 0;
    for (ULONG i = 0; i < state->RuleCapacity; ++i) {
        PRULE_SLOT slot = &state->RuleTable[i];
        if (slot->InUse && Expired(slot->Rule.Expiry, now)) {
            RtlZeroMemory(slot, sizeof(*slot));
            ++removed;
        }
    }
    if (removed != 0) RecountRules(NULL);
    return removed;
}

NTSTATUS RuleTableInitialize(VOID) {
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL) return STATUS_DEVICE_NOT_READY;
    KeInitializeSpinLock(&state->RuleLock);
    state->LiveRules = 0;
    state->BlockRules = 0;
    state->AllowRules = 0;
    state->RuleTable = static_cast<PRULE_SLOT>(PoolAllocate(sizeof(RULE_SLOT) * QVWARDEN_RULE_CAPACITY));
    if (state->RuleTable == NULL) {
        state->RuleCapacity = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    state->RuleCapacity = QVWARDEN_RULE_CAPACITY;
    return STATUS_SUCCESS;
}

VOID RuleTableFree(VOID) {
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL) return;
    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    PRULE_SLOT table = state->RuleTable;
    state->RuleTable = NULL;
    state->RuleCapacity = 0;
    InterlockedExchange(&state->LiveRules, 0);
    InterlockedExchange(&state->BlockRules, 0);
    InterlockedExchange(&state->AllowRules, 0);
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    if (table != NULL) PoolFree(table);
}

NTSTATUS RuleTableAdd(const VOID* buffer, ULONG inputLength) {
    DRIVER_STATE* state = g_DriverState;
    if (!TableReady(state)) return STATUS_DEVICE_NOT_READY;
    ULONG count;
    if (!RequestShapeValid(buffer, inputLength, sizeof(_IP_RULE), &count)) return STATUS_INVALID_PARAMETER;
    const auto* rules =
        reinterpret_cast<const IP_RULE*>(static_cast<const UCHAR*>(buffer) + QVWARDEN_RULE_REQUEST_HEADER_SIZE);
    const auto ruleId = [rules](ULONG index) { return rules[index].Id; };
    if (!IdsNonZeroAndDistinct(count, ruleId)) return STATUS_INVALID_PARAMETER;
    LONG64 now = SystemTimeNow();
    for (ULONG i = 0; i < count; ++i) {
        if (!ValidateIpRule(&rules[i], now)) return STATUS_INVALID_PARAMETER;
    }
    USHORT order[QVWARDEN_MAX_RULES_PER_REQUEST];
    USHORT liveSlot[QVWARDEN_MAX_RULES_PER_REQUEST];
    OrderById(count, ruleId, order);

    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    NTSTATUS status = STATUS_SUCCESS;
    now = SystemTimeNow();
    if (!TableReady(state)) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        PurgeExpiredRules(now);
        for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
            if (!ValidateIpRule(&rules[i], now)) status = STATUS_INVALID_PARAMETER;
        }
        // One pass finds the live slot of every replaced id (slot + 1; 0 for a new rule).
        ULONG newRules = count;
        for (ULONG i = 0; i < count; ++i) liveSlot[i] = 0;
        for (ULONG slot = 0; slot < state->RuleCapacity && NT_SUCCESS(status); ++slot) {
            if (!state->RuleTable[slot].InUse) continue;
            const ULONG index = FindInRequest(count, ruleId, order, state->RuleTable[slot].Rule.Id);
            if (index < count && liveSlot[index] == 0) {
                liveSlot[index] = static_cast<USHORT>(slot + 1);
                --newRules;
            }
        }
        // Every change of the table recounts, so the live counter is exact under the lock.
        if (NT_SUCCESS(status) && static_cast<ULONG>(state->LiveRules) + newRules > state->RuleCapacity) {
            status = STATUS_QUOTA_EXCEEDED;
        }
        // New rules take the lowest free slots in request order; the free-slot search only moves forward.
        ULONG freeSlot = 0;
        for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
            ULONG slot;
            if (liveSlot[i] != 0) {
                slot = liveSlot[i] - 1U;
            } else {
                freeSlot = NextFreeSlot(state, freeSlot);
                if (freeSlot == state->RuleCapacity) break;  // not reached: the quota check counted the free slots
                slot = freeSlot;
            }
            RtlCopyMemory(&state->RuleTable[slot].Rule, &rules[i], sizeof(_IP_RULE));
            state->RuleTable[slot].InUse = 1;
        }
        if (NT_SUCCESS(status)) RecountRules(NULL);
    }
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    return status;
}

NTSTATUS RuleTableRemove(const VOID* buffer, ULONG inputLength) {
    DRIVER_STATE* state = g_DriverState;
    if (!TableReady(state)) return STATUS_DEVICE_NOT_READY;
    ULONG count;
    if (!RequestShapeValid(buffer, inputLength, sizeof(uint64_t), &count)) return STATUS_INVALID_PARAMETER;
    const UCHAR* ids = static_cast<const UCHAR*>(buffer) + QVWARDEN_RULE_REQUEST_HEADER_SIZE;
    auto idAt = [ids](ULONG index) {
        uint64_t id;
        RtlCopyMemory(&id, ids + sizeof(id) * index, sizeof(id));
        return id;
    };
    if (!IdsNonZeroAndDistinct(count, idAt)) return STATUS_INVALID_PARAMETER;
    USHORT order[QVWARDEN_MAX_RULES_PER_REQUEST];
    BOOLEAN removed[QVWARDEN_MAX_RULES_PER_REQUEST] = {};
    OrderById(count, idAt, order);
    IdFilter filter;
    for (ULONG i = 0; i < count; ++i) filter.Add(idAt(i));

    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    NTSTATUS status = STATUS_DEVICE_NOT_READY;
    if (TableReady(state)) {
        // One pass does what the purge of expired rules, the search of each id's first live slot and
        // the recount would do in turn, each over the whole table: whether a slot is expired depends
        // on that slot alone, so purging on the way frees the same slots.
        const LONG64 now = SystemTimeNow();
        RuleTally tally;
        ULONG left = count;
        for (ULONG slot = 0; slot < state->RuleCapacity; ++slot) {
            RULE_SLOT& at = state->RuleTable[slot];
            if (!at.InUse) continue;
            if (Expired(at.Rule.Expiry, now)) {
                RtlZeroMemory(&at, sizeof(at));
                continue;
            }
            if (left != 0 && filter.MayHold(at.Rule.Id)) {
                const ULONG index = FindInRequest(count, idAt, order, at.Rule.Id);
                if (index < count && !removed[index]) {
                    RtlZeroMemory(&at, sizeof(at));
                    removed[index] = TRUE;
                    --left;
                    continue;
                }
            }
            tally.Count(at.Rule.Action);
        }
        StoreTally(state, tally, NULL);
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    return status;
}

NTSTATUS RuleTableGetCounts(PVOID output, ULONG outputLength, ULONG* bytesReturned) {
    *bytesReturned = 0;
    DRIVER_STATE* state = g_DriverState;
    if (!TableReady(state)) return STATUS_DEVICE_NOT_READY;
    if (output == NULL || outputLength < sizeof(_IP_RULE_COUNTS)) return STATUS_BUFFER_TOO_SMALL;
    IP_RULE_COUNTS counts = {};
    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    const BOOLEAN ready = TableReady(state);
    if (ready) {
        counts.PurgedRules = PurgeExpiredRules(SystemTimeNow());
        RecountRules(&counts);
    }
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    if (!ready) return STATUS_DEVICE_NOT_READY;
    RtlCopyMemory(output, &counts, sizeof(counts));
    *bytesReturned = sizeof(counts);
    return STATUS_SUCCESS;
}

NTSTATUS RuleTableClear(VOID) {
    DRIVER_STATE* state = g_DriverState;
    if (!TableReady(state)) return STATUS_DEVICE_NOT_READY;
    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    const BOOLEAN ready = TableReady(state);
    if (ready) {
        RtlZeroMemory(state->RuleTable, sizeof(RULE_SLOT) * state->RuleCapacity);
        RecountRules(NULL);
    }
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    return ready ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

BOOLEAN RuleTableMatch(const CONNECTION_TUPLE* tuple, ULONG* verdict) {
    *verdict = 0;
    DRIVER_STATE* state = g_DriverState;
    if (state == NULL || ReadNoFence(&state->LiveRules) <= 0) return FALSE;
    LONG bestAllow = -1, bestBlock = -1;
    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    if (state->RuleTable != NULL) {
        // Read once the lock is held: a rule that expired while this waited for it no longer decides.
        PurgeExpiredRules(SystemTimeNow());
        for (ULONG i = 0; i < state->RuleCapacity; ++i) {
            const RULE_SLOT& slot = state->RuleTable[i];
            if (!slot.InUse || !RuleMatches(&slot.Rule, tuple)) continue;
            const LONG specificity = static_cast<LONG>(Specificity(slot.Rule));
            if (slot.Rule.Action == IP_RULE_ACTION_ALLOW && specificity > bestAllow) bestAllow = specificity;
            if (slot.Rule.Action == IP_RULE_ACTION_BLOCK && specificity > bestBlock) bestBlock = specificity;
        }
    }
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    if (bestAllow >= 0) {
        *verdict = bestBlock > bestAllow ? RULE_VERDICT_BLOCK : RULE_VERDICT_ALLOW;
        return TRUE;
    }
    if (bestBlock >= 0) {
        *verdict = RULE_VERDICT_BLOCK;
        return TRUE;
    }
    return FALSE;
}
