// libFuzzer entry: the stream classifier on random chains. The leading bytes choose the port, the
// chain's split points, where the data starts in its first MDL and whether the MDLs are mapped; the
// rest is the presented data. Checks the answer the engine would act on.
#include <cstdint>
#include <vector>

#include "driver/classify_functions.h"
#include "driver/kernel/host_control.h"
#include "driver/kernel/net_buffer_chain.h"
#include "driver/testing/fuzz_driver_state.h"

namespace {

// DNS, 443 and 80 reach their own inspectors; 8443 and 25 take the sniffing path.
constexpr uint16_t kPorts[] = {53, 443, 80, 8443, 25};

}  // namespace

// Input layout: byte 0 picks the remote port, byte 1 a split count of 0 to 7, byte 2 the shape
// bits, then two little-endian bytes per split offset; everything after that is the stream data.
// Inputs too short for their offsets are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    qvwarden_test::FuzzState().ResetQuicStates();
    g_DriverState->FilteringActive = 1;
    const uint16_t port = kPorts[data[0] % (sizeof(kPorts) / sizeof(kPorts[0]))];
    const size_t splits = data[1] % 8;
    const uint8_t shape = data[2];
    size_t at = 3;
    if (size < at + 2 * splits) return 0;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < splits; ++i, at += 2) offsets.push_back(static_cast<size_t>(data[at] | (data[at + 1] << 8)));
    const std::vector<uint8_t> bytes(data + at, data + size);

    qvsky::kernel::ChainSplit split;
    for (size_t i = 0; i < offsets.size(); ++i) {
        (i % 3 == 0 ? split.listBreaks : i % 3 == 1 ? split.bufferBreaks : split.mdlBreaks).push_back(offsets[i]);
    }
    // Shape bits 0 to 2 give 0 to 7 leading bytes, bit 3 leaves the MDLs unmapped, and bit 4 sets
    // the buffer-limit flag below.
    split.leadingBytes = shape & 0x7;
    split.unmapped = (shape & 0x8) != 0;
    qvsky::kernel::NetBufferChain chain(bytes, split);
    FWPS_STREAM_DATA0 stream = chain.StreamData(FWPS_STREAM_FLAG_SEND);

    // The array reaches the direction field, so both port indices lie within valueCount; the fixed
    // local port 50000 leaves the choice of inspector to the remote port.
    FWPS_INCOMING_VALUE0 values[FWPS_FIELD_STREAM_V4_DIRECTION + 1] = {};
    values[FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT].value.type = FWP_UINT16;
    values[FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT].value.uint16 = 50000;
    values[FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT].value.type = FWP_UINT16;
    values[FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT].value.uint16 = port;
    FWPS_INCOMING_VALUES0 incoming{FWPS_LAYER_STREAM_V4, FWPS_FIELD_STREAM_V4_DIRECTION + 1, values};
    FWPS_STREAM_CALLOUT_IO_PACKET0 packet{};
    packet.streamData = &stream;
    FWPS_CLASSIFY_OUT0 out{};
    out.actionType = FWP_ACTION_NONE;
    out.rights = FWPS_RIGHT_ACTION_WRITE;
    out.flags = (shape & 0x10) != 0 ? FWPS_CLASSIFY_OUT_FLAG_BUFFER_LIMIT_REACHED : 0;
    qvsky::kernel::RunAtDispatchLevel([&] {
        ClassifyStream(&incoming, nullptr, &packet, nullptr, static_cast<const FWPS_FILTER2*>(nullptr), 0, &out);
    });

    // A request for more must ask for at least one byte, with no engine flag set and no action; a
    // drop must block; letting data through must permit and never count more bytes than were
    // presented; any other stream action traps.
    switch (packet.streamAction) {
        case FWPS_STREAM_ACTION_NEED_MORE_DATA:
            if (packet.countBytesRequired == 0 || out.flags != 0 || out.actionType != FWP_ACTION_NONE) __builtin_trap();
            break;
        case FWPS_STREAM_ACTION_DROP_CONNECTION:
            if (out.actionType != FWP_ACTION_BLOCK) __builtin_trap();
            break;
        case FWPS_STREAM_ACTION_NONE:
        case FWPS_STREAM_ACTION_ALLOW_CONNECTION:
            if (packet.countBytesEnough > bytes.size() || out.actionType != FWP_ACTION_PERMIT) __builtin_trap();
            break;
        default:
            __builtin_trap();
    }
    return 0;
}
