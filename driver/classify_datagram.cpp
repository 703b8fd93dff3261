// The datagram-data callouts: each outbound UDP datagram is read as a DNS query and, when it names
// nothing, as a QUIC Initial; a listed name blocks it. The payload decides, not the port. Bytes are
// taken in place when contiguous, else into a stack buffer, a lookaside entry or a pool block.
#include "driver/classify_functions.h"
#include "driver/classify_values.h"
#include "driver/dns_query.h"
#include "driver/driver_state.h"
#include "driver/in_flight_callbacks.h"
#include "driver/net_buffer_read.h"
#include "driver/pool_allocator.h"
#include "driver/quic_initial.h"

namespace {

// A DNS header read and most DNS queries fit in 512 stack bytes, and a QUIC Initial of up to 2048
// bytes fits the second buffer. Anything larger goes to the lookaside list or the pool in
// GetBytes.
constexpr SIZE_T kDnsStackBuffer = 512;
constexpr SIZE_T kQuicStackBuffer = 2048;
constexpr SIZE_T kDnsHeader = 12;
constexpr SIZE_T kMaxDnsDatagram = 4096;
// Payloads outside these bounds are not read as QUIC. 1200 bytes is the smallest datagram QUIC
// allows to carry a client Initial.
constexpr SIZE_T kMinQuicDatagram = 1200;
constexpr SIZE_T kMaxQuicDatagram = 65535;

// Ports are 0 when the layer does not supply them. Outbound is 1 unless the direction value says
// inbound. TransportHeaderSize stays 0 unless the metadata supplies it.
typedef struct _DATAGRAM_INFO {
    const FWPS_INCOMING_VALUES0* Values;
    BOOLEAN IsV6;
    USHORT LocalPort;
    USHORT RemotePort;
    ULONG Outbound;
    ULONG TransportHeaderSize;
} DATAGRAM_INFO;

// Bytes at the start of a net buffer, with whatever buffer they took.
typedef struct _DATAGRAM_BYTES {
    // Data points into the net buffer, the caller's stack buffer or Owned. Owned is set only for
    // lookaside or pool memory, and FromLookaside picks the routine that frees it.
    const UCHAR* Data;
    UCHAR* Owned;
    BOOLEAN FromLookaside;
} DATAGRAM_BYTES;

VOID FillInfo(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
              DATAGRAM_INFO* info) {
    RtlZeroMemory(info, sizeof(*info));
    info->Values = values;
    info->IsV6 = values != NULL && values->layerId == FWPS_LAYER_DATAGRAM_DATA_V6;
    const FWP_VALUE0* port = ValueOf(values, FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_PORT, FWP_UINT16);
    info->LocalPort = port != NULL ? port->uint16 : 0;
    port = ValueOf(values, FWPS_FIELD_DATAGRAM_DATA_V4_IP_REMOTE_PORT, FWP_UINT16);
    info->RemotePort = port != NULL ? port->uint16 : 0;
    const FWP_VALUE0* direction = ValueOf(values, FWPS_FIELD_DATAGRAM_DATA_V4_DIRECTION, FWP_UINT32);
    info->Outbound = direction != NULL && direction->uint32 == FWP_DIRECTION_INBOUND ? 0 : 1;
    if (metadata != NULL && FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE)) {
        info->TransportHeaderSize = metadata->transportHeaderSize;
    }
}

// The connection's endpoints for the QUIC state; a family of 0 when an address is missing.
VOID FillEndpoints(const DATAGRAM_INFO* info, QUIC_DATAGRAM_ENDPOINTS* endpoints) {
    RtlZeroMemory(endpoints, sizeof(*endpoints));
    endpoints->LocalPort = info->LocalPort;
    endpoints->RemotePort = info->RemotePort;
    // Both addresses must copy. If either fails, Family keeps the 0 left by RtlZeroMemory.
    if (CopyAddress(info->Values, FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_ADDRESS, info->IsV6, endpoints->LocalAddress) &&
        CopyAddress(info->Values, FWPS_FIELD_DATAGRAM_DATA_V4_IP_REMOTE_ADDRESS, info->IsV6,
                    endpoints->RemoteAddress)) {
        endpoints->Family = info->IsV6 ? 6 : 4;
    }
}

VOID ReleaseBytes(DATAGRAM_BYTES* bytes) {
    if (bytes->Owned != NULL) {
        if (bytes->FromLookaside) {
            ExFreeToNPagedLookasideList(&g_DriverState->StreamBufferLookaside, bytes->Owned);
        } else {
            PoolFree(bytes->Owned);
        }
    }
    // The struct is zeroed after freeing, so releasing it a second time frees nothing.
    RtlZeroMemory(bytes, sizeof(*bytes));
}

// The first `count` bytes of the net buffer (count never exceeds its data length), or FALSE.
BOOLEAN GetBytes(PNET_BUFFER netBuffer, SIZE_T count, UCHAR* stack, SIZE_T stackSize, DATAGRAM_BYTES* bytes) {
    RtlZeroMemory(bytes, sizeof(*bytes));
    // Without storage, NdisGetDataBuffer returns a pointer only when the bytes are contiguous.
    // Those bytes are then used in place, with nothing owned.
    bytes->Data = (const UCHAR*)NdisGetDataBuffer(netBuffer, (ULONG)count, NULL, 1, 0);
    if (bytes->Data != NULL) return TRUE;
    UCHAR* storage = stack;
    // For example, a 4000-byte DNS datagram exceeds the 512-byte stack buffer. It takes a
    // lookaside entry when it fits STREAM_BUFFER_SIZE and the list is ready, and falls back to the
    // pool otherwise.
    if (count > stackSize) {
        PDRIVER_STATE state = g_DriverState;
        if (count <= STREAM_BUFFER_SIZE && state != NULL && state->LookasideReady) {
            bytes->Owned = (UCHAR*)ExAllocateFromNPagedLookasideList(&state->StreamBufferLookaside);
            bytes->FromLookaside = bytes->Owned != NULL;
        }
        if (bytes->Owned == NULL) bytes->Owned = (UCHAR*)PoolAllocate(count);
        if (bytes->Owned == NULL) return FALSE;
        storage = bytes->Owned;
    }
    bytes->Data = (const UCHAR*)NdisGetDataBuffer(netBuffer, (ULONG)count, storage, 1, 0);
    // If NdisGetDataBuffer cannot copy into storage either, the bytes are copied by hand. Only a
    // full copy of `count` bytes counts; otherwise any owned buffer is released and FALSE is
    // returned.
    if (bytes->Data == NULL && CopyNetBufferByHand(netBuffer, count, storage) == count) bytes->Data = storage;
    if (bytes->Data == NULL) ReleaseBytes(bytes);
    return bytes->Data != NULL;
}

// Outbound net buffers are read from the transport header size onward, and inbound ones from
// offset 0.
SIZE_T HeaderSkip(const DATAGRAM_INFO* info) { return info->Outbound ? info->TransportHeaderSize : 0; }

BOOLEAN InspectDnsDatagram(PNET_BUFFER netBuffer, const DATAGRAM_INFO* info, BOOLEAN* nameSeen) {
    *nameSeen = FALSE;
    const SIZE_T skip = HeaderSkip(info);
    const SIZE_T dataLength = NET_BUFFER_DATA_LENGTH(netBuffer);
    if (dataLength < skip) return FALSE;
    const SIZE_T payloadLength = dataLength - skip;
    if (payloadLength < DNS_MIN_QUERY_LENGTH || payloadLength > kMaxDnsDatagram) return FALSE;
    UCHAR stack[kDnsStackBuffer];
    DATAGRAM_BYTES bytes;
    // Only the header is fetched first, so a datagram that is not a query is never copied whole.
    if (!GetBytes(netBuffer, skip + kDnsHeader, stack, sizeof(stack), &bytes)) return FALSE;
    const UCHAR* header = bytes.Data + skip;
    // Byte 2 masked with 0xF8 covers the QR bit and the opcode, so only a standard query passes.
    // Bytes 4 and 5 are the question count, which must be nonzero.
    const BOOLEAN query = (header[2] & 0xF8) == 0 && (header[4] != 0 || header[5] != 0);
    ReleaseBytes(&bytes);
    // The whole buffer, header included, is fetched, and the payload starting at `skip` is handed
    // to the name parser.
    if (!query || !GetBytes(netBuffer, dataLength, stack, sizeof(stack), &bytes)) return FALSE;
    const BOOLEAN hit = ExtractDnsQueryNames(bytes.Data + skip, payloadLength, info->Outbound, nameSeen);
    ReleaseBytes(&bytes);
    return hit;
}

// The first bytes of the payload decide, so that other datagrams are not copied whole.
BOOLEAN IsQuicInitialStart(const UCHAR* payload) {
    ULONG version;
    UCHAR versionClass;
    BOOLEAN isInitial;
    return QuicParseLongHeaderStart(payload, QUIC_LONG_HEADER_START, &version, &versionClass, &isInitial) && isInitial;
}

// Where the first packet ends when its header parses, else the whole payload.
SIZE_T FirstPacketEnd(const UCHAR* payload, SIZE_T length) {
    QUIC_LONG_HEADER header;
    return QuicParseLongHeader(payload, length, &header) ? header.PacketLength : length;
}

BOOLEAN InspectQuicDatagram(PNET_BUFFER netBuffer, const DATAGRAM_INFO* info) {
    // Only outbound datagrams are read as QUIC.
    if (!info->Outbound) return FALSE;
    const SIZE_T skip = HeaderSkip(info);
    const SIZE_T dataLength = NET_BUFFER_DATA_LENGTH(netBuffer);
    if (dataLength < skip) return FALSE;
    const SIZE_T payloadLength = dataLength - skip;
    if (payloadLength < kMinQuicDatagram || payloadLength > kMaxQuicDatagram) return FALSE;
    UCHAR stack[kQuicStackBuffer];
    DATAGRAM_BYTES bytes;
    // Only the long-header start is fetched first, to test for an Initial before copying the whole
    // datagram.
    if (!GetBytes(netBuffer, skip + QUIC_LONG_HEADER_START, stack, sizeof(stack), &bytes)) return FALSE;
    const BOOLEAN initial = IsQuicInitialStart(bytes.Data + skip);
    ReleaseBytes(&bytes);
    if (!initial || !GetBytes(netBuffer, dataLength, stack, sizeof(stack), &bytes)) return FALSE;
    const UCHAR* payload = bytes.Data + skip;
    QUIC_DATAGRAM_ENDPOINTS endpoints;
    FillEndpoints(info, &endpoints);
    BOOLEAN blocked = FALSE;
    // Only the first packet is processed. Bytes after its end, such as coalesced packets, are not
    // passed on.
    QuicProcessDatagram(payload, FirstPacketEnd(payload, payloadLength), info->Outbound, &endpoints, &blocked);
    ReleaseBytes(&bytes);
    return blocked;
}

VOID ClassifyDatagramData(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                          PVOID layerData, FWPS_CLASSIFY_OUT0* classifyOut) {
    PDRIVER_STATE state = g_DriverState;
    // Filtering off, unloading, an earlier block, no layer data or an empty domain list all permit
    // without touching the payload.
    if (state == NULL || ReadNoFence(&state->FilteringActive) == 0 || ReadNoFence(&state->Unloading) != 0 ||
        (classifyOut != NULL && classifyOut->actionType == FWP_ACTION_BLOCK) || layerData == NULL ||
        ReadNoFence(&state->DomainItems) <= 0) {
        ClassifyPermit(classifyOut);
        return;
    }
    DATAGRAM_INFO info;
    FillInfo(values, metadata, &info);
    // Without the header size an outbound buffer's payload cannot be found.
    if (info.Outbound && info.TransportHeaderSize == 0) {
        ClassifyPermit(classifyOut);
        return;
    }
    BOOLEAN hit = FALSE;
    // Each net buffer in the list is inspected in turn, and the loop stops at the first hit.
    for (PNET_BUFFER buffer = NET_BUFFER_LIST_FIRST_NB((PNET_BUFFER_LIST)layerData); buffer != NULL && !hit;
         buffer = NET_BUFFER_NEXT_NB(buffer)) {
        BOOLEAN nameSeen;
        hit = InspectDnsDatagram(buffer, &info, &nameSeen);
        // QUIC is tried only when the DNS pass saw no name, so a query for an unlisted name is not
        // also parsed as QUIC.
        if (!hit && !nameSeen) hit = InspectQuicDatagram(buffer, &info);
    }
    if (hit) ClassifyBlock(classifyOut);
    ClassifyPermit(classifyOut);
}

VOID ClassifyDatagramEntry(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                           PVOID layerData, FWPS_CLASSIFY_OUT0* classifyOut) {
    // The callback bracket wraps every early return inside ClassifyDatagramData.
    EnterCallback();
    ClassifyDatagramData(values, metadata, layerData, classifyOut);
    LeaveCallback();
}

}  // namespace

// The FWPS_FILTER1 and FWPS_FILTER2 classify signatures both drop context, filter and flow, and
// forward the values, metadata and layer data to the same entry.
VOID NTAPI ClassifyDatagram(const FWPS_INCOMING_VALUES0* inFixedValues,
                            const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, PVOID layerData, const VOID*,
                            const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyDatagramEntry(inFixedValues, inMetaValues, layerData, classifyOut);
}

VOID NTAPI ClassifyDatagram(const FWPS_INCOMING_VALUES0* inFixedValues,
                            const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, PVOID layerData, const VOID*,
                            const FWPS_FILTER2*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyDatagramEntry(inFixedValues, inMetaValues, layerData, classifyOut);
}
