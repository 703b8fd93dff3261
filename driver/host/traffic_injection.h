// Outbound TCP stream data and outbound UDP datagrams injected into the filtering engine as the
// platform presents them at the stream and datagram-data layers, so the driver's real classify code
// decides them. A stream connection keeps what the callout has not finished with and presents it again
// with the next data, as the platform buffers a stream for a callout that asked for more. Hosted code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/host/connection_injection.h"
#include "driver/kernel/net_buffer_chain.h"

namespace qvsky::driver_host {

// Bytes the engine holds back for one stream before it tells the callout that it cannot hold more.
inline constexpr size_t kDefaultStreamBufferLimit = 256 * 1024;

enum class StreamState {
    Inspecting,  // the callout still sees the data
    Allowed,     // released from inspection: later data passes unseen
    Dropped,     // the connection was dropped: nothing more passes
};

// One outbound TCP connection (the attempt's endpoints; its direction is ignored: the local side
// opened it and sends).
class StreamConnection {
public:
    explicit StreamConnection(const ConnectionAttempt& endpoints, size_t bufferLimit = kDefaultStreamBufferLimit);

    // The local side sends one segment; it is presented, with whatever the callout asked to see again,
    // once as many bytes are held as were asked for.
    StreamState Send(std::span<const uint8_t> segment);
    // The local side shuts its sending down: what is held is presented with the no-more-data flag.
    StreamState Close();
    // The next presentation reports this many bytes as missed (as after a callout joined mid-stream).
    void MissBytes(size_t count) { missedBytes_ = count; }
    // Further breaks of every presented chain (offsets into the presented data), on top of one net
    // buffer list per segment.
    void SetChainSplit(const kernel::ChainSplit& split) { split_ = split; }

    StreamState State() const { return state_; }
    size_t Presentations() const { return presentations_; }
    // Bytes let through to the network so far, in order (since the last ForgetDelivered).
    const std::vector<uint8_t>& Delivered() const { return delivered_; }
    // Bytes let through in all, forgotten ones included.
    size_t DeliveredCount() const { return deliveredCount_; }
    // Lets go of the delivered bytes, which a long-lived stream need not keep; the count stays.
    void ForgetDelivered() { delivered_.clear(); }
    // Bytes held for the callout.
    size_t Held() const { return held_.size(); }
    // The classify output and stream action of the last presentation.
    const FWPS_CLASSIFY_OUT0& LastClassifyOut() const { return lastOut_; }
    FWPS_STREAM_ACTION_TYPE LastStreamAction() const { return lastAction_; }

private:
    void Present(bool closing);
    void Deliver(size_t count);

    ConnectionAttempt endpoints_;
    size_t bufferLimit_;
    kernel::ChainSplit split_;
    std::vector<uint8_t> held_;
    std::vector<size_t> segmentStarts_;  // offsets into held_ where a sent segment starts
    std::vector<uint8_t> delivered_;
    size_t deliveredCount_ = 0;
    size_t waitingFor_ = 0;  // bytes to hold before presenting again (after a request for more)
    size_t missedBytes_ = 0;
    size_t presentations_ = 0;
    StreamState state_ = StreamState::Inspecting;
    FWPS_CLASSIFY_OUT0 lastOut_{};
    FWPS_STREAM_ACTION_TYPE lastAction_ = FWPS_STREAM_ACTION_NONE;
};

struct DatagramOptions {
    // Supply the transport-header-size metadata (the platform does for outbound datagrams).
    bool headerSizeMetadata = true;
    kernel::ChainSplit split;  // offsets into the buffer, which starts at the UDP header
};

// One outbound UDP datagram from the attempt's local end to its remote end.
Verdict InjectDatagram(const ConnectionAttempt& endpoints, std::span<const uint8_t> payload,
                       const DatagramOptions& options = {});

}  // namespace qvsky::driver_host
