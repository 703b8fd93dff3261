// Per-connection QUIC Initial state: the derived keys, the largest packet number, the reassembly of the
// first 64 KiB of the CRYPTO stream, and the remembered verdict. States live in the driver state's QUIC
// list (most recently used first, at most 64, dropped after 10 s without use).
#pragma once

#include "driver/crypto/aes128.h"
#include "driver/kernel/kernel.h"

inline constexpr ULONG QUIC_MAX_STATES = 64;
inline constexpr ULONGLONG QUIC_STATE_IDLE_TIME = 100000000;  // 10 s in 100 ns units
inline constexpr SIZE_T QUIC_CRYPTO_WINDOW = 65536;           // CRYPTO stream bytes reassembled
inline constexpr UCHAR QUIC_MAX_CID_LENGTH = 20;

typedef struct _QUIC_INITIAL_KEYS {
    UCHAR Key[16];
    UCHAR Iv[12];
    UCHAR HeaderProtectionKey[16];
    AES128_KEY_SCHEDULE KeySchedule;
    AES128_KEY_SCHEDULE HeaderProtectionSchedule;
    BOOLEAN Ready;
    UCHAR VersionClass;  // 0 for version 1, 1 for version 2 and its draft
} QUIC_INITIAL_KEYS;

// The addresses and ports of the datagram, as the datagram callout reads them from its classify values
// (Family 0 when they are not at hand: the packet is then handled without a listed state).
typedef struct _QUIC_DATAGRAM_ENDPOINTS {
    UCHAR Family;  // 4, 6, or 0
    USHORT LocalPort;
    USHORT RemotePort;
    UCHAR LocalAddress[16];  // 4 or 16 bytes used
    UCHAR RemoteAddress[16];
} QUIC_DATAGRAM_ENDPOINTS;

// What identifies a connection: endpoints, version class and the client's Destination Connection ID.
// Compared byte for byte, so every unused byte stays zero.
typedef struct _QUIC_CONNECTION_KEY {
    UCHAR Family;
    UCHAR VersionClass;
    USHORT LocalPort;
    USHORT RemotePort;
    UCHAR LocalAddress[16];
    UCHAR RemoteAddress[16];
    UCHAR DcidLength;
    UCHAR Dcid[QUIC_MAX_CID_LENGTH];
} QUIC_CONNECTION_KEY;

typedef struct _QUIC_STATE {
    LIST_ENTRY Links;
    QUIC_CONNECTION_KEY Key;
    QUIC_INITIAL_KEYS Keys;  // set at creation, never changed
    KSPIN_LOCK Lock;         // over the fields below
    ULONG64 LargestPacketNumber;
    UCHAR* ReassemblyBuffer;  // QUIC_CRYPTO_WINDOW bytes, from the first CRYPTO data on
    UCHAR* ReceivedMap;       // one bit per reassembly byte
    SIZE_T ContiguousLength;
    SIZE_T BytesNeeded;
    BOOLEAN Judging;   // one caller is parsing the reassembled message outside the lock
    BOOLEAN Finished;  // judged, or cannot be
    BOOLEAN Verdict;   // the block result of the judgement
    // Under the list lock:
    ULONGLONG LastSeen;
    BOOLEAN Dead;  // unlinked; the last user frees it
    LONG InUse;
} QUIC_STATE;

// TRUE when the endpoints are usable; fills the key (zeroing what it does not use).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicBuildKey(const QUIC_DATAGRAM_ENDPOINTS* endpoints, UCHAR versionClass,
                 _In_reads_bytes_(dcidLength) const UCHAR* dcid, UCHAR dcidLength, _Out_ QUIC_CONNECTION_KEY* key);

// The listed state of the key with one use counted (last seen updated, moved to the front), or NULL.
_IRQL_requires_max_(DISPATCH_LEVEL) QUIC_STATE* QuicFindState(const QUIC_CONNECTION_KEY* key, ULONGLONG now);

// Like QuicFindState; when there is none, a new state with `keys` is listed (evicting the least
// recently used at 64). NULL when the list is not available or the pool is exhausted.
_IRQL_requires_max_(DISPATCH_LEVEL) QUIC_STATE* QuicGetState(const QUIC_CONNECTION_KEY* key,
                                                             const QUIC_INITIAL_KEYS* keys, ULONGLONG now);

// Drops a use taken by QuicFindState or QuicGetState, freeing a dead state with its last use.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID QuicReleaseState(QUIC_STATE* state);

// Unlinks (and frees, when unused) the states idle for more than 10 s. The caller holds the list lock.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID QuicPurgeStates(ULONGLONG now);

// A state that is never listed, for a packet whose endpoints are not known. Free its buffers with
// QuicFreeStateBuffers.
VOID QuicInitializeUnlistedState(_Out_ QUIC_STATE* state, const QUIC_INITIAL_KEYS* keys);
VOID QuicFreeStateBuffers(_Inout_ QUIC_STATE* state);

// Places CRYPTO data at its offset and judges the ClientHello once it is complete. TRUE on a block.
// Data beyond the first 64 KiB of the stream is ignored.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicCryptoReassemble(QUIC_STATE* state, ULONG64 offset, _In_reads_bytes_(length) const UCHAR* data, SIZE_T length,
                         ULONG direction);

// Unload: frees every listed state (no classify call is in flight any more).
_IRQL_requires_(PASSIVE_LEVEL) VOID QuicStateTeardown(VOID);
