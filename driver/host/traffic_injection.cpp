// The stream and datagram-data layers' values and layer data, built from plain bytes, and the
// platform's buffering of a stream for its callout.
#include "driver/host/traffic_injection.h"

#include <algorithm>
#include <memory>

#include "driver/kernel/filter_engine_control.h"
#include "driver/kernel/host_control.h"

namespace qvsky::driver_host {
namespace {

// Length of the UDP header InjectDatagram builds in front of the payload.
constexpr size_t kUdpHeaderBytes = 8;
// Value arrays are sized to the highest field index used plus one, so every index set below is in
// range.
constexpr UINT32 kStreamValueCount = FWPS_FIELD_STREAM_V4_DIRECTION + 1;
constexpr UINT32 kDatagramValueCount = FWPS_FIELD_DATAGRAM_DATA_V4_FLAGS + 1;

void SetU32(LayerValues& layer, UINT32 index, uint32_t number) {
    layer.values[index].value.type = FWP_UINT32;
    layer.values[index].value.uint32 = number;
}

// Every value starts as FWP_EMPTY, so fields a builder leaves alone read as absent to the classify
// code.
LayerValues EmptyValues(UINT16 layerId, UINT32 count) {
    LayerValues layer;
    layer.layerId = layerId;
    layer.values.resize(count);
    for (FWPS_INCOMING_VALUE0& value : layer.values) value.value.type = FWP_EMPTY;
    return layer;
}

// The stream layers of both families share the field indexes.
LayerValues StreamLayerValues(const ConnectionAttempt& endpoints) {
    // Family 6 picks the V6 layer and anything else the V4 one; the V4 field indexes are used for
    // both.
    LayerValues layer =
        EmptyValues(endpoints.family == 6 ? FWPS_LAYER_STREAM_V6 : FWPS_LAYER_STREAM_V4, kStreamValueCount);
    SetLayerAddress(layer, FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS, endpoints.family, endpoints.localAddress);
    SetLayerAddress(layer, FWPS_FIELD_STREAM_V4_IP_REMOTE_ADDRESS, endpoints.family, endpoints.remoteAddress);
    SetLayerU16(layer, FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT, endpoints.localPort);
    SetLayerU16(layer, FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT, endpoints.remotePort);
    // Direction is fixed to outbound whatever the attempt says.
    SetU32(layer, FWPS_FIELD_STREAM_V4_DIRECTION, FWP_DIRECTION_OUTBOUND);
    return layer;
}

LayerValues DatagramLayerValues(const ConnectionAttempt& endpoints) {
    LayerValues layer = EmptyValues(endpoints.family == 6 ? FWPS_LAYER_DATAGRAM_DATA_V6 : FWPS_LAYER_DATAGRAM_DATA_V4,
                                    kDatagramValueCount);
    layer.values[FWPS_FIELD_DATAGRAM_DATA_V4_IP_PROTOCOL].value.type = FWP_UINT8;
    // Protocol is fixed at 17 (UDP) as a UINT8 value, whatever the attempt's protocol field holds.
    layer.values[FWPS_FIELD_DATAGRAM_DATA_V4_IP_PROTOCOL].value.uint8 = 17;
    SetLayerAddress(layer, FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_ADDRESS, endpoints.family, endpoints.localAddress);
    SetLayerAddress(layer, FWPS_FIELD_DATAGRAM_DATA_V4_IP_REMOTE_ADDRESS, endpoints.family, endpoints.remoteAddress);
    SetLayerU16(layer, FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_PORT, endpoints.localPort);
    SetLayerU16(layer, FWPS_FIELD_DATAGRAM_DATA_V4_IP_REMOTE_PORT, endpoints.remotePort);
    SetU32(layer, FWPS_FIELD_DATAGRAM_DATA_V4_DIRECTION, FWP_DIRECTION_OUTBOUND);
    return layer;
}

FWPS_CLASSIFY_OUT0 Classify(const LayerValues& layer, const FWPS_CLASSIFY_OUT0& initial,
                            const FWPS_INCOMING_METADATA_VALUES0* metadata, PVOID layerData) {
    // The engine struct points into the vector storage of layer, so layer must outlive the call;
    // it does, being held by the caller for this one call.
    FWPS_INCOMING_VALUES0 values{};
    values.layerId = layer.layerId;
    values.valueCount = static_cast<UINT32>(layer.values.size());
    values.incomingValue = const_cast<FWPS_INCOMING_VALUE0*>(layer.values.data());
    FWPS_CLASSIFY_OUT0 out{};
    // Classification runs inside RunAtDispatchLevel, the level at which the engine calls a
    // callout.
    kernel::RunAtDispatchLevel([&] { out = kernel::ClassifyAtLayer(values, initial, metadata, layerData); });
    return out;
}

}  // namespace

StreamConnection::StreamConnection(const ConnectionAttempt& endpoints, size_t bufferLimit)
    : endpoints_(endpoints), bufferLimit_(bufferLimit) {}

StreamState StreamConnection::Send(std::span<const uint8_t> segment) {
    // Once allowed, a segment goes straight to the delivered bytes; once dropped it is discarded;
    // an empty segment changes nothing.
    if (state_ == StreamState::Allowed) {
        delivered_.insert(delivered_.end(), segment.begin(), segment.end());
        deliveredCount_ += segment.size();
    }
    if (state_ != StreamState::Inspecting || segment.empty()) return state_;
    // Records where this segment starts in held_, so each send becomes its own list break when
    // presented.
    segmentStarts_.push_back(held_.size());
    held_.insert(held_.end(), segment.begin(), segment.end());
    Present(false);
    return state_;
}

StreamState StreamConnection::Close() {
    // Present does not classify when nothing is held, so closing a stream that holds nothing
    // leaves it Inspecting.
    if (state_ == StreamState::Inspecting) Present(true);
    return state_;
}

void StreamConnection::Deliver(size_t count) {
    // Moves count bytes from the front of held_ to delivered_; count must not exceed held_.size().
    delivered_.insert(delivered_.end(), held_.begin(), held_.begin() + static_cast<ptrdiff_t>(count));
    deliveredCount_ += count;
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(count));
    // Rebases segment starts past the delivered bytes and drops those inside them. Example: starts
    // {0, 4, 8} and Deliver(6) leave {2}, and 0 is put in front because the remaining held bytes
    // begin a list.
    std::vector<size_t> starts;
    for (size_t start : segmentStarts_) {
        if (start >= count) starts.push_back(start - count);
    }
    if (!held_.empty() && (starts.empty() || starts.front() != 0)) starts.insert(starts.begin(), 0);
    segmentStarts_ = std::move(starts);
}

void StreamConnection::Present(bool closing) {
    // Each pass presents everything held, from the oldest byte; the loop repeats while the callout
    // consumes only part and the stream is still inspecting.
    while (state_ == StreamState::Inspecting && !held_.empty()) {
        const bool atLimit = held_.size() >= bufferLimit_;
        // Waits until the held bytes reach what the callout asked for, unless closing or the
        // buffer limit forces a presentation.
        if (held_.size() < waitingFor_ && !closing && !atLimit) return;
        kernel::ChainSplit split = split_;
        // List breaks are the configured split plus one per held segment start.
        split.listBreaks.insert(split.listBreaks.end(), segmentStarts_.begin(), segmentStarts_.end());
        kernel::NetBufferChain chain(held_, split);
        FWPS_STREAM_DATA0 stream =
            chain.StreamData(FWPS_STREAM_FLAG_SEND | (closing ? FWPS_STREAM_FLAG_SEND_DISCONNECT : 0));
        FWPS_STREAM_CALLOUT_IO_PACKET0 packet{};
        packet.streamData = &stream;
        // Missed bytes are reported once, on the next presentation only.
        packet.missedBytes = missedBytes_;
        missedBytes_ = 0;
        FWPS_CLASSIFY_OUT0 initial = FreshClassifyOut();
        if (atLimit) initial.flags |= FWPS_CLASSIFY_OUT_FLAG_BUFFER_LIMIT_REACHED;
        if (closing) initial.flags |= FWPS_CLASSIFY_OUT_FLAG_NO_MORE_DATA;
        lastOut_ = Classify(StreamLayerValues(endpoints_), initial, nullptr, &packet);
        lastAction_ = packet.streamAction;
        ++presentations_;
        // Cleared on every presentation; only a need-more-data answer sets it again.
        waitingFor_ = 0;
        // A block action or a drop-connection stream action ends the stream; held data is
        // discarded, not delivered.
        if (lastOut_.actionType == FWP_ACTION_BLOCK || packet.streamAction == FWPS_STREAM_ACTION_DROP_CONNECTION) {
            state_ = StreamState::Dropped;
            held_.clear();
            segmentStarts_.clear();
            return;
        }
        if (packet.streamAction == FWPS_STREAM_ACTION_ALLOW_CONNECTION) {
            // Allow-connection lets everything held through, and later segments bypass the
            // callout.
            Deliver(held_.size());
            state_ = StreamState::Allowed;
            return;
        }
        if (packet.streamAction == FWPS_STREAM_ACTION_NEED_MORE_DATA) {
            // Asked while nothing more can come: the engine lets the data pass.
            if (closing || atLimit) {
                Deliver(held_.size());
                return;
            }
            // Example: 10 bytes held and 5 required means no presentation until 15 bytes are held.
            waitingFor_ = held_.size() + packet.countBytesRequired;
            return;
        }
        size_t enough = packet.countBytesEnough;
        // Other answers let countBytesEnough bytes pass, with 0 or more than held meaning all.
        // Example: 100 held and enough 30 deliver 30, and the other 70 are presented again in the
        // next pass.
        if (enough == 0 || enough > held_.size()) enough = held_.size();
        Deliver(enough);
    }
}

Verdict InjectDatagram(const ConnectionAttempt& endpoints, std::span<const uint8_t> payload,
                       const DatagramOptions& options) {
    // Header bytes are big-endian: source port, destination port, then UDP length; the checksum
    // bytes 6 and 7 stay zero.
    std::vector<uint8_t> buffer(kUdpHeaderBytes);
    // Example: 12 payload bytes give length 20, written 0x00 0x14; a length past 65535 keeps only
    // its low 16 bits.
    const size_t udpLength = kUdpHeaderBytes + payload.size();
    buffer[0] = static_cast<uint8_t>(endpoints.localPort >> 8);
    buffer[1] = static_cast<uint8_t>(endpoints.localPort);
    buffer[2] = static_cast<uint8_t>(endpoints.remotePort >> 8);
    buffer[3] = static_cast<uint8_t>(endpoints.remotePort);
    buffer[4] = static_cast<uint8_t>(udpLength >> 8);
    buffer[5] = static_cast<uint8_t>(udpLength);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    // The chain starts at the UDP header; with headerSizeMetadata the metadata states that
    // header's 8 bytes.
    kernel::NetBufferChain chain(buffer, options.split);
    FWPS_INCOMING_METADATA_VALUES0 metadata{};
    if (options.headerSizeMetadata) {
        metadata.currentMetadataValues = FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE;
        metadata.transportHeaderSize = kUdpHeaderBytes;
    }
    Verdict verdict;
    verdict.classifyOut = Classify(DatagramLayerValues(endpoints), FreshClassifyOut(), &metadata, chain.First());
    // Only BLOCK refuses; any other action type counts as permitted.
    verdict.permitted = verdict.classifyOut.actionType != FWP_ACTION_BLOCK;
    return verdict;
}

}  // namespace qvsky::driver_host
