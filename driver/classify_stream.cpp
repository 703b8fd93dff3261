// The stream callouts: the data a local client sends on a TCP connection it opened, inspected by port
// (DNS over TCP, TLS, HTTP, sniffing elsewhere). Nothing is kept per connection: when more bytes are
// needed the engine is asked to present them again, and a cleanly inspected ClientHello releases the
// connection for good. Every buffer belongs to the call.
#include "driver/classify_functions.h"
#include "driver/driver_state.h"
#include "driver/http_request.h"
#include "driver/in_flight_callbacks.h"
#include "driver/notification_queue.h"
#include "driver/stream_data_view.h"
#include "driver/stream_inspection.h"

namespace {

// Only on the DNS port is the whole presented data copied; elsewhere InspectByPort decides from at
// most kDetectionCopy bytes, the limit chosen in ClassifyStreamData.
constexpr USHORT kDnsPort = 53;
constexpr USHORT kHttpsPort = 443;
constexpr USHORT kHttpPort = 80;
constexpr SIZE_T kDetectionCopy = 64;
// On port 443, fewer than this many bytes that could still begin an HTTP request make the call
// wait for this many; on other ports, this count is where the short checks give way to full HTTP
// detection and sniffing.
constexpr SIZE_T kHttpDetectionMinimum = 10;
// DNS over TCP is not inspected until this many bytes are copied; with one presented byte,
// RequestMoreStreamData for 19 ends as countBytesRequired 18 in Verdict.
constexpr SIZE_T kDnsLengthAndHeader = 19;

// Returns 0 for a missing array, an index at or past valueCount, or a value not of type
// FWP_UINT16; 0 matches none of the known ports, so such a connection goes to sniffing.
USHORT PortValue(const FWPS_INCOMING_VALUES0* values, UINT32 index) {
    if (values == NULL || values->incomingValue == NULL || values->valueCount <= index) return 0;
    const FWP_VALUE0& value = values->incomingValue[index].value;
    return value.type == FWP_UINT16 ? value.uint16 : 0;
}

// In this callout permit and block ignore the write right: a stream verdict is the stream action.
VOID PassThrough(FWPS_STREAM_CALLOUT_IO_PACKET0* packet, FWPS_CLASSIFY_OUT0* classifyOut) {
    if (packet != NULL) {
        packet->streamAction = FWPS_STREAM_ACTION_NONE;
        packet->countBytesEnough = packet->streamData != NULL ? packet->streamData->dataLength : 0;
        packet->countBytesRequired = 0;
    }
    if (classifyOut != NULL && classifyOut->actionType != FWP_ACTION_BLOCK) classifyOut->actionType = FWP_ACTION_PERMIT;
}

// Checked in this order: a block drops the connection; a wish for more bytes waits if the engine
// can grow its buffer; consumed bytes pass by count; done releases the connection; anything else
// passes through. The caller guarantees that packet and its streamData are non-null.
VOID Verdict(const STREAM_CALL_RESULTS* results, FWPS_STREAM_CALLOUT_IO_PACKET0* packet,
             FWPS_CLASSIFY_OUT0* classifyOut) {
    const SIZE_T dataLength = packet->streamData->dataLength;
    if (results->Block) {
        if (classifyOut != NULL) classifyOut->actionType = FWP_ACTION_BLOCK;
        packet->streamAction = FWPS_STREAM_ACTION_DROP_CONNECTION;
        packet->countBytesEnough = 0;
        packet->countBytesRequired = 0;
        return;
    }
    if (results->NeedMore) {
        // Once the engine reports its buffer limit or the end of data, it cannot present more, so
        // a wish for more falls back to PassThrough and the held bytes are delivered.
        const UINT32 cannotGrow = FWPS_CLASSIFY_OUT_FLAG_BUFFER_LIMIT_REACHED | FWPS_CLASSIFY_OUT_FLAG_NO_MORE_DATA;
        // BytesRequired counts from the start of the presented data: 19 required with 1 presented
        // asks for 18 more, while a requirement already met gives 0, which fails the fits test and
        // passes through.
        const SIZE_T more = results->BytesRequired > dataLength ? results->BytesRequired - dataLength : 0;
        // countBytesRequired is 32 bits wide; the shift in two steps is defined on 32-bit targets too.
        const BOOLEAN fits = more >= 1 && (more >> 16 >> 16) == 0;
        if ((classifyOut == NULL || (classifyOut->flags & cannotGrow) == 0) && fits) {
            if (classifyOut != NULL) classifyOut->actionType = FWP_ACTION_NONE;
            packet->streamAction = FWPS_STREAM_ACTION_NEED_MORE_DATA;
            packet->countBytesRequired = (UINT32)more;
            packet->countBytesEnough = 0;
            return;
        }
        PassThrough(packet, classifyOut);
        return;
    }
    // Bytes already inspected pass by count, while the bytes after them stay held and are
    // presented again together with new data.
    if (results->BytesConsumed != 0) {
        packet->streamAction = FWPS_STREAM_ACTION_NONE;
        packet->countBytesEnough = results->BytesConsumed;
        packet->countBytesRequired = 0;
        if (classifyOut != NULL && classifyOut->actionType != FWP_ACTION_BLOCK)
            classifyOut->actionType = FWP_ACTION_PERMIT;
        return;
    }
    if (results->Done) {
        // ALLOW_CONNECTION ends inspection: the connection's later data is not presented to this
        // callout again.
        packet->streamAction = FWPS_STREAM_ACTION_ALLOW_CONNECTION;
        packet->countBytesEnough = dataLength;
        packet->countBytesRequired = 0;
        if (classifyOut != NULL && classifyOut->actionType != FWP_ACTION_BLOCK)
            classifyOut->actionType = FWP_ACTION_PERMIT;
        return;
    }
    PassThrough(packet, classifyOut);
}

BOOLEAN IsTlsStart(const UCHAR* data, SIZE_T copied) {
    // 22 is the TLS handshake record type and the next byte is the major version; five bytes make
    // the record header.
    return copied >= 5 && data[0] == 22 && (data[1] == 2 || data[1] == 3);
}

// A first byte of a handshake record with too few bytes to tell more.
BOOLEAN MayBeTlsStart(const UCHAR* data, SIZE_T copied) {
    // With fewer than five bytes, a lone 22 is enough; two to four bytes also need a plausible
    // version byte.
    return copied < 5 && data[0] == 22 && (copied == 1 || data[1] == 2 || data[1] == 3);
}

// Chooses the inspector from the ports and the first copied bytes.
VOID InspectByPort(STREAM_CALL_RESULTS* results, STREAM_DATA_VIEW* view, USHORT localPort, USHORT remotePort) {
    const STREAM_BYTE_SOURCE source = StreamViewSource(view);
    UCHAR* data = view->Data;
    const SIZE_T copied = (SIZE_T)view->Copied;
    const SIZE_T detection = copied < kDetectionCopy ? copied : kDetectionCopy;
    const auto either = [&](USHORT port) { return localPort == port || remotePort == port; };
    if (either(kDnsPort)) {
        if (copied >= kDnsLengthAndHeader) {
            InspectDnsOverTcp(results, data, copied);
        } else {
            RequestMoreStreamData(results, kDnsLengthAndHeader);
        }
    } else if (either(kHttpsPort)) {
        // On 443, TLS comes first; HTTP is looked for only in bytes that are no TLS start, and
        // fewer than ten bytes wait for ten only if they could still begin a request.
        if (IsTlsStart(data, copied)) {
            InspectTlsStream(results, &source, data, copied);
        } else if (MayBeTlsStart(data, copied)) {
            RequestMoreStreamData(results, 5);
        } else if (copied >= kHttpDetectionMinimum) {
            if (DetectHttpRequest(data, detection, FALSE))
                InspectHttpStream(results, &source, BLOCK_DIRECTION_OUTBOUND);
        } else if (DetectHttpRequest(data, copied, FALSE) || IsPartialHttpMethod(data, copied)) {
            RequestMoreStreamData(results, kHttpDetectionMinimum);
        }
    } else if (either(kHttpPort)) {
        // Port 80 tries HTTP alone, with the last argument TRUE, unlike every other call.
        if (DetectHttpRequest(data, detection, TRUE)) InspectHttpStream(results, &source, BLOCK_DIRECTION_OUTBOUND);
    } else if (copied < kHttpDetectionMinimum) {
        if (IsTlsStart(data, copied)) {
            InspectTlsStream(results, &source, data, copied);
        } else if (MayBeTlsStart(data, copied)) {
            RequestMoreStreamData(results, 5);
        } else if (LooksLikeHttp(data, copied)) {
            InspectHttpStream(results, &source, BLOCK_DIRECTION_OUTBOUND);
        }
    } else if (DetectHttpRequest(data, detection, FALSE)) {
        InspectHttpStream(results, &source, BLOCK_DIRECTION_OUTBOUND);
    } else if (SniffProtocol(data, detection) == SniffedTls) {
        InspectTlsStream(results, &source, view->Data, (SIZE_T)view->Copied);
    }
}

VOID ClassifyStreamData(const FWPS_INCOMING_VALUES0* values, PVOID layerData, FWPS_CLASSIFY_OUT0* classifyOut) {
    FWPS_STREAM_CALLOUT_IO_PACKET0* packet = (FWPS_STREAM_CALLOUT_IO_PACKET0*)layerData;
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) {
        PassThrough(packet, classifyOut);
        return;
    }
    // A block set by an earlier filter is kept, and the packet is left as it is.
    if (classifyOut != NULL && classifyOut->actionType == FWP_ACTION_BLOCK) return;
    if (ReadNoFence(&state->FilteringActive) == 0 || ReadNoFence(&state->Unloading) != 0) {
        PassThrough(packet, classifyOut);
        return;
    }
    if (packet == NULL) {
        if (classifyOut != NULL) classifyOut->actionType = FWP_ACTION_PERMIT;
        return;
    }
    const FWPS_STREAM_DATA0* stream = packet->streamData;
    // With no domains, nothing presented, a gap in the stream, or data not sent by the local side,
    // the data passes before any copy, so no MDL is mapped.
    if (ReadNoFence(&state->DomainItems) <= 0 || stream == NULL || stream->dataLength == 0 ||
        packet->missedBytes != 0 || (stream->flags & FWPS_STREAM_FLAG_SEND) == 0) {
        PassThrough(packet, classifyOut);
        return;
    }
    // The local port is the layer's own field; the remote port sits at the same index on both families.
    const USHORT localPort = PortValue(values, FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT);
    const USHORT remotePort = PortValue(values, FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT);
    STREAM_CALL_RESULTS results = {};
    STREAM_DATA_VIEW view;
    InitializeStreamDataView(&view, stream);
    // DNS over TCP may carry several messages, so its whole data is copied up to STREAM_MAX_COPY;
    // other ports need only the detection copy.
    const SIZE_T limit = localPort == kDnsPort || remotePort == kDnsPort ? STREAM_MAX_COPY : kDetectionCopy;
    // A failed copy leaves results zero, so the data passes; the copy is released before Verdict,
    // which reads only the packet and the results.
    if (CopyStreamData(&view, limit)) InspectByPort(&results, &view, localPort, remotePort);
    ReleaseStreamData(&view);
    Verdict(&results, packet, classifyOut);
}

VOID ClassifyStreamEntry(const FWPS_INCOMING_VALUES0* values, PVOID layerData, FWPS_CLASSIFY_OUT0* classifyOut) {
    // Every path through ClassifyStreamData, early returns included, runs between EnterCallback
    // and LeaveCallback.
    EnterCallback();
    ClassifyStreamData(values, layerData, classifyOut);
    LeaveCallback();
}

}  // namespace

// Both overloads ignore the metadata, filter and flow context, and differ only in the filter
// record's type.
VOID NTAPI ClassifyStream(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*,
                          PVOID layerData, const VOID*, const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyStreamEntry(inFixedValues, layerData, classifyOut);
}

VOID NTAPI ClassifyStream(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*,
                          PVOID layerData, const VOID*, const FWPS_FILTER2*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyStreamEntry(inFixedValues, layerData, classifyOut);
}
