// The QUIC state list and the CRYPTO stream reassembly. Lock order: the list lock, then a state's lock;
// neither is held while decrypting or parsing. A state's buffers are freed by whoever finishes it or,
// with the state, by its last user.
#include "driver/quic_state.h"

#include "driver/driver_state.h"
#include "driver/pool_allocator.h"
#include "driver/tls_client_hello.h"

namespace {

constexpr SIZE_T kReceivedMapSize = QUIC_CRYPTO_WINDOW / 8;
constexpr ULONG kMaxHandshakeLength = 65537;

BOOLEAN SameKey(const QUIC_CONNECTION_KEY* a, const QUIC_CONNECTION_KEY* b) {
    return RtlCompareMemory(a, b, sizeof(*a)) == sizeof(*a);
}

VOID FreeState(QUIC_STATE* state) {
    QuicFreeStateBuffers(state);
    PoolFree(state);
}

// Unlinks a listed state; the caller holds the list lock. Answers the state when nobody uses it (the
// caller frees it after dropping the lock), else leaves it to its last user.
QUIC_STATE* UnlinkState(DRIVER_STATE* driverState, QUIC_STATE* state) {
    RemoveEntryList(&state->Links);
    InitializeListHead(&state->Links);
    state->Dead = TRUE;
    InterlockedDecrement(&driverState->QuicStateCount);
    return state->InUse == 0 ? state : NULL;
}

QUIC_STATE* FindLocked(DRIVER_STATE* driverState, const QUIC_CONNECTION_KEY* key, ULONGLONG now) {
    for (PLIST_ENTRY entry = driverState->QuicStateList.Flink; entry != &driverState->QuicStateList;
         entry = entry->Flink) {
        QUIC_STATE* state = CONTAINING_RECORD(entry, QUIC_STATE, Links);
        if (!SameKey(&state->Key, key)) continue;
        // A caller that read its time before another processor's use never moves the use back.
        if (now > state->LastSeen) state->LastSeen = now;
        RemoveEntryList(&state->Links);
        InsertHeadList(&driverState->QuicStateList, &state->Links);
        ++state->InUse;
        return state;
    }
    return NULL;
}

// Idle only when the last use lies more than 10 s before now. Another processor may have used the
// state after this caller read its time: a last use later than now is recent, never a wrapped
// difference.
BOOLEAN IsIdle(const QUIC_STATE* state, ULONGLONG now) {
    return now > state->LastSeen && now - state->LastSeen > QUIC_STATE_IDLE_TIME;
}

// Unlinks idle states under the list lock and frees the unused ones afterwards. Freed states are
// chained through their (unlinked) Links.Flink.
VOID PurgeLocked(DRIVER_STATE* driverState, ULONGLONG now, PLIST_ENTRY freeList) {
    PLIST_ENTRY entry = driverState->QuicStateList.Flink;
    while (entry != &driverState->QuicStateList) {
        QUIC_STATE* state = CONTAINING_RECORD(entry, QUIC_STATE, Links);
        entry = entry->Flink;
        if (!IsIdle(state, now)) continue;
        if (UnlinkState(driverState, state) != NULL) InsertTailList(freeList, &state->Links);
    }
}

VOID FreeList(PLIST_ENTRY freeList) {
    while (!IsListEmpty(freeList)) FreeState(CONTAINING_RECORD(RemoveHeadList(freeList), QUIC_STATE, Links));
}

DRIVER_STATE* ListOwner() {
    DRIVER_STATE* driverState = g_DriverState;
    return driverState != NULL && driverState->QuicStateReady && !driverState->Unloading ? driverState : NULL;
}

BOOLEAN TestBit(const UCHAR* map, SIZE_T bit) { return (map[bit >> 3] >> (bit & 7)) & 1; }

// Copies CRYPTO data to its offset and extends the contiguous length. FALSE when nothing is to be
// judged yet. Under the state lock.
BOOLEAN Place(QUIC_STATE* state, SIZE_T start, const UCHAR* data, SIZE_T length) {
    if (length > 0) RtlCopyMemory(state->ReassemblyBuffer + start, data, length);
    for (SIZE_T bit = start; bit < start + length; ++bit) {
        state->ReceivedMap[bit >> 3] = (UCHAR)(state->ReceivedMap[bit >> 3] | (1u << (bit & 7)));
    }
    const SIZE_T before = state->ContiguousLength;
    while (state->ContiguousLength < QUIC_CRYPTO_WINDOW && TestBit(state->ReceivedMap, state->ContiguousLength))
        ++state->ContiguousLength;
    if (state->ContiguousLength == before || state->ContiguousLength < state->BytesNeeded) return FALSE;
    const UCHAR* message = state->ReassemblyBuffer;
    const ULONG messageLength = ((ULONG)message[1] << 16) | ((ULONG)message[2] << 8) | message[3];
    const SIZE_T completeLength = (SIZE_T)messageLength + 4;
    if (messageLength != 0 && messageLength <= kMaxHandshakeLength && state->ContiguousLength < completeLength) {
        state->BytesNeeded = completeLength < QUIC_CRYPTO_WINDOW ? completeLength : QUIC_CRYPTO_WINDOW;
        return FALSE;
    }
    return TRUE;
}

// Judges the complete message (or the impossible header) at `message`, entered under the state lock
// and leaving it released. Nobody takes data while Judging is set, so the message is read in place.
BOOLEAN Judge(QUIC_STATE* state, const UCHAR* message, KIRQL irql, ULONG direction) {
    const ULONG messageLength = ((ULONG)message[1] << 16) | ((ULONG)message[2] << 8) | message[3];
    BOOLEAN verdict = FALSE;
    if (messageLength != 0 && messageLength <= kMaxHandshakeLength && message[0] == 1) {
        state->Judging = TRUE;
        KeReleaseSpinLock(&state->Lock, irql);
        BOOLEAN clean;
        verdict = ParseClientHello(message + 4, messageLength, direction, &clean);
        KeAcquireSpinLock(&state->Lock, &irql);
        state->Judging = FALSE;
    }
    state->Finished = TRUE;
    state->Verdict = verdict;
    UCHAR* buffer = state->ReassemblyBuffer;
    UCHAR* map = state->ReceivedMap;
    state->ReassemblyBuffer = NULL;
    state->ReceivedMap = NULL;
    KeReleaseSpinLock(&state->Lock, irql);
    PoolFree(buffer);
    PoolFree(map);
    return verdict;
}

}  // namespace

BOOLEAN QuicBuildKey(const QUIC_DATAGRAM_ENDPOINTS* endpoints, UCHAR versionClass, const UCHAR* dcid, UCHAR dcidLength,
                     QUIC_CONNECTION_KEY* key) {
    RtlZeroMemory(key, sizeof(*key));
    if (endpoints == NULL || (endpoints->Family != 4 && endpoints->Family != 6) || dcidLength > QUIC_MAX_CID_LENGTH)
        return FALSE;
    const SIZE_T addressLength = endpoints->Family == 4 ? 4 : 16;
    key->Family = endpoints->Family;
    key->VersionClass = versionClass;
    key->LocalPort = endpoints->LocalPort;
    key->RemotePort = endpoints->RemotePort;
    RtlCopyMemory(key->LocalAddress, endpoints->LocalAddress, addressLength);
    RtlCopyMemory(key->RemoteAddress, endpoints->RemoteAddress, addressLength);
    key->DcidLength = dcidLength;
    if (dcidLength > 0) RtlCopyMemory(key->Dcid, dcid, dcidLength);
    return TRUE;
}

VOID QuicPurgeStates(ULONGLONG now) {
    DRIVER_STATE* driverState = g_DriverState;
    if (driverState == NULL) return;
    LIST_ENTRY freeList;
    InitializeListHead(&freeList);
    PurgeLocked(driverState, now, &freeList);
    FreeList(&freeList);
}

QUIC_STATE* QuicFindState(const QUIC_CONNECTION_KEY* key, ULONGLONG now) {
    DRIVER_STATE* driverState = ListOwner();
    if (driverState == NULL) return NULL;
    LIST_ENTRY freeList;
    InitializeListHead(&freeList);
    KIRQL irql;
    KeAcquireSpinLock(&driverState->QuicStateLock, &irql);
    PurgeLocked(driverState, now, &freeList);
    QUIC_STATE* state = FindLocked(driverState, key, now);
    KeReleaseSpinLock(&driverState->QuicStateLock, irql);
    FreeList(&freeList);
    return state;
}

QUIC_STATE* QuicGetState(const QUIC_CONNECTION_KEY* key, const QUIC_INITIAL_KEYS* keys, ULONGLONG now) {
    QUIC_STATE* found = QuicFindState(key, now);
    if (found != NULL) return found;
    DRIVER_STATE* driverState = ListOwner();
    if (driverState == NULL) return NULL;

    QUIC_STATE* created = (QUIC_STATE*)PoolAllocate(sizeof(QUIC_STATE));
    if (created == NULL) return NULL;
    QuicInitializeUnlistedState(created, keys);
    created->Key = *key;
    created->LastSeen = now;
    created->InUse = 1;

    LIST_ENTRY freeList;
    InitializeListHead(&freeList);
    KIRQL irql;
    KeAcquireSpinLock(&driverState->QuicStateLock, &irql);
    QUIC_STATE* state = NULL;
    if (driverState->QuicStateReady) {
        PurgeLocked(driverState, now, &freeList);
        state = FindLocked(driverState, key, now);  // another call may have created it meanwhile
        if (state == NULL) {
            if ((ULONG)driverState->QuicStateCount >= QUIC_MAX_STATES) {
                QUIC_STATE* oldest = CONTAINING_RECORD(driverState->QuicStateList.Blink, QUIC_STATE, Links);
                if (UnlinkState(driverState, oldest) != NULL) InsertTailList(&freeList, &oldest->Links);
            }
            InsertHeadList(&driverState->QuicStateList, &created->Links);
            InterlockedIncrement(&driverState->QuicStateCount);
            state = created;
            created = NULL;
        }
    }
    KeReleaseSpinLock(&driverState->QuicStateLock, irql);
    FreeList(&freeList);
    if (created != NULL) FreeState(created);
    return state;
}

VOID QuicReleaseState(QUIC_STATE* state) {
    if (state == NULL) return;
    DRIVER_STATE* driverState = g_DriverState;
    BOOLEAN free = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&driverState->QuicStateLock, &irql);
    free = --state->InUse == 0 && state->Dead;
    KeReleaseSpinLock(&driverState->QuicStateLock, irql);
    if (free) FreeState(state);
}

VOID QuicInitializeUnlistedState(QUIC_STATE* state, const QUIC_INITIAL_KEYS* keys) {
    RtlZeroMemory(state, sizeof(*state));
    InitializeListHead(&state->Links);
    state->Keys = *keys;
    KeInitializeSpinLock(&state->Lock);
}

VOID QuicFreeStateBuffers(QUIC_STATE* state) {
    PoolFree(state->ReassemblyBuffer);
    PoolFree(state->ReceivedMap);
    state->ReassemblyBuffer = NULL;
    state->ReceivedMap = NULL;
}

BOOLEAN QuicCryptoReassemble(QUIC_STATE* state, ULONG64 offset, const UCHAR* data, SIZE_T length, ULONG direction) {
    if (offset >= QUIC_CRYPTO_WINDOW || length > QUIC_CRYPTO_WINDOW - offset) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&state->Lock, &irql);
    if (state->Finished || state->Judging) {
        KeReleaseSpinLock(&state->Lock, irql);
        return FALSE;
    }
    // The usual case: the whole message in the first CRYPTO frame. It is judged where it lies, as the
    // buffered path below would judge it, without the 72 KiB of reassembly buffers.
    const UCHAR* message = NULL;
    if (state->ReassemblyBuffer == NULL && offset == 0 && length >= 4 && state->ContiguousLength == 0) {
        const ULONG messageLength = ((ULONG)data[1] << 16) | ((ULONG)data[2] << 8) | data[3];
        if (messageLength == 0 || messageLength > kMaxHandshakeLength || (SIZE_T)messageLength + 4 <= length)
            message = data;
    }
    if (message == NULL && state->ReassemblyBuffer == NULL) {
        // Allocated outside the lock; a state that got buffers meanwhile keeps its own. PoolFree is
        // fine under a spin lock.
        KeReleaseSpinLock(&state->Lock, irql);
        UCHAR* buffer = (UCHAR*)PoolAllocate(QUIC_CRYPTO_WINDOW);
        UCHAR* map = (UCHAR*)PoolAllocate(kReceivedMapSize);
        KeAcquireSpinLock(&state->Lock, &irql);
        if (state->ReassemblyBuffer == NULL && buffer != NULL && map != NULL) {
            state->ReassemblyBuffer = buffer;
            state->ReceivedMap = map;
            state->BytesNeeded = 4;
            buffer = NULL;
            map = NULL;
        }
        PoolFree(buffer);
        PoolFree(map);
        if (state->ReassemblyBuffer == NULL || state->Finished || state->Judging) {
            KeReleaseSpinLock(&state->Lock, irql);
            return FALSE;
        }
    }

    if (message == NULL) {
        message = state->ReassemblyBuffer;
        if (!Place(state, (SIZE_T)offset, data, length)) {
            KeReleaseSpinLock(&state->Lock, irql);
            return FALSE;
        }
    }
    return Judge(state, message, irql, direction);
}

VOID QuicStateTeardown(VOID) {
    DRIVER_STATE* driverState = g_DriverState;
    if (driverState == NULL || !driverState->QuicStateReady) return;
    LIST_ENTRY freeList;
    InitializeListHead(&freeList);
    KIRQL irql;
    KeAcquireSpinLock(&driverState->QuicStateLock, &irql);
    driverState->QuicStateReady = FALSE;
    while (!IsListEmpty(&driverState->QuicStateList)) {
        QUIC_STATE* state = CONTAINING_RECORD(driverState->QuicStateList.Flink, QUIC_STATE, Links);
        if (UnlinkState(driverState, state) != NULL) InsertTailList(&freeList, &state->Links);
    }
    KeReleaseSpinLock(&driverState->QuicStateLock, irql);
    FreeList(&freeList);
}
