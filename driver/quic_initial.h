// QUIC Initial packets (version 1, RFC 9001; version 2 and its draft, RFC 9369): keys derived from the
// Destination Connection ID, header protection removed, the payload opened with AES-128-GCM, the frames
// walked and the CRYPTO stream handed to the ClientHello parser. Only client Initials are read.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/quic_state.h"

inline constexpr ULONG QUIC_VERSION_1 = 0x00000001;
inline constexpr ULONG QUIC_VERSION_2 = 0x6B3343CF;
inline constexpr ULONG QUIC_VERSION_2_DRAFT = 0x709A50C4;

typedef struct _QUIC_LONG_HEADER {
    ULONG Version;
    UCHAR VersionClass;  // 1 for version 2 and its draft
    BOOLEAN IsInitial;
    UCHAR DcidLength;
    const UCHAR* Dcid;          // inside the packet
    SIZE_T PacketNumberOffset;  // the byte after the Length field
    ULONG64 Length;             // packet number and protected payload
    SIZE_T PacketLength;        // PacketNumberOffset + Length
} QUIC_LONG_HEADER;

// Walks the coalesced packets of an outbound datagram; *blocked is set when an Initial's ClientHello
// names a listed host.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    QuicProcessDatagram(_In_reads_bytes_(length) const UCHAR* payload, SIZE_T length, ULONG outbound,
                        const QUIC_DATAGRAM_ENDPOINTS* endpoints, _Out_ BOOLEAN* blocked);

// The first byte and version of a long header (the first QUIC_LONG_HEADER_START bytes): TRUE for a
// known version and a type other than Retry, with the version's class and whether it is an Initial.
inline constexpr SIZE_T QUIC_LONG_HEADER_START = 5;
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicParseLongHeaderStart(_In_reads_bytes_(length) const UCHAR* bytes, SIZE_T length, _Out_ ULONG* version,
                             _Out_ UCHAR* versionClass, _Out_ BOOLEAN* isInitial);

// TRUE for a long-header packet of a known version (not Retry) with a Length that fits the data.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicParseLongHeader(_In_reads_bytes_(length) const UCHAR* bytes, SIZE_T length, _Out_ QUIC_LONG_HEADER* header);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    QuicProcessInitial(_In_reads_bytes_(length) const UCHAR* packet, SIZE_T length, const QUIC_LONG_HEADER* header,
                       ULONG direction, const QUIC_DATAGRAM_ENDPOINTS* endpoints, _Out_ BOOLEAN* blocked);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicDeriveInitialKeys(_In_reads_bytes_(dcidLength) const UCHAR* dcid, SIZE_T dcidLength, UCHAR versionClass,
                          _Out_ QUIC_INITIAL_KEYS* keys);

// The opened payload of one packet, in a lookaside entry or a pool block; release with
// QuicReleasePlaintext.
typedef struct _QUIC_PLAINTEXT {
    UCHAR* Data;
    SIZE_T Length;
    BOOLEAN FromLookaside;
} QUIC_PLAINTEXT;

// Removes header protection, decodes the packet number against `expectedPacketNumber` and opens the
// payload. FALSE (nothing to release) when the packet is short or the tag does not match.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicUnprotectAndDecrypt(_In_reads_bytes_(length) const UCHAR* packet, SIZE_T length, const QUIC_INITIAL_KEYS* keys,
                            SIZE_T packetNumberOffset, ULONG64 payloadLength, ULONG64 expectedPacketNumber,
                            _Out_ ULONG64* packetNumber, _Out_ QUIC_PLAINTEXT* plaintext);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID QuicReleasePlaintext(_Inout_ QUIC_PLAINTEXT* plaintext);

// The frames of an opened payload; CRYPTO data goes to the state's reassembly. TRUE on a block.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    QuicWalkFrames(_In_reads_bytes_(length) const UCHAR* plaintext, SIZE_T length, QUIC_STATE* state, ULONG direction);
