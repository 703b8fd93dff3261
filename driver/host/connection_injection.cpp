// Builds the connection-authorization layers' values from an attempt and runs the engine's classify
// on a thread raised to DISPATCH_LEVEL, where the platform calls the callouts.
#include "driver/host/connection_injection.h"

#include <cstdio>
#include <cstdlib>

#include "driver/kernel/address_text.h"
#include "driver/kernel/filter_engine_control.h"
#include "driver/kernel/host_control.h"

namespace qvsky::driver_host {
namespace {

// The authorization layers' fields up to the remote port.
constexpr UINT32 kAuthLayerValueCount = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT + 1;

// The four authorization layers are chosen by family (6 or otherwise) and direction. Any family
// other than 6 is treated as IPv4.
UINT16 LayerOf(const ConnectionAttempt& attempt) {
    const bool inbound = attempt.direction == ConnectionDirection::Inbound;
    if (attempt.family == 6) return inbound ? FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 : FWPS_LAYER_ALE_AUTH_CONNECT_V6;
    return inbound ? FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 : FWPS_LAYER_ALE_AUTH_CONNECT_V4;
}

}  // namespace

// Writes one address field of the layer values.
void SetLayerAddress(LayerValues& layer, UINT32 index, int family, const std::array<uint8_t, 16>& address) {
    FWP_VALUE0& value = layer.values[index].value;
    if (family == 6) {
        auto bytes = std::make_unique<FWP_BYTE_ARRAY16>();
        std::copy(address.begin(), address.end(), bytes->byteArray16);
        value.type = FWP_BYTE_ARRAY16_TYPE;
        value.byteArray16 = bytes.get();
        // The value holds only a pointer to the 16 bytes, so the heap copy is kept in layer.arrays
        // for as long as layer lives. Moving the unique_ptr does not change that address.
        layer.arrays.push_back(std::move(bytes));
    } else {
        value.type = FWP_UINT32;
        value.uint32 = (UINT32{address[0]} << 24) | (UINT32{address[1]} << 16) | (UINT32{address[2]} << 8) | address[3];
    }
}

void SetLayerU16(LayerValues& layer, UINT32 index, uint16_t number) {
    layer.values[index].value.type = FWP_UINT16;
    layer.values[index].value.uint16 = number;
}

ConnectionAttempt MakeAttempt(ConnectionDirection direction, const char* local, uint16_t localPort, const char* remote,
                              uint16_t remotePort, uint8_t protocol) {
    ConnectionAttempt attempt;
    attempt.direction = direction;
    attempt.family = kernel::ParseAddressText(remote, &attempt.remoteAddress);
    // Family 0 means the remote did not parse. The local address must parse to the same family, so
    // a mixed pair such as an IPv4 local and an IPv6 remote aborts.
    if (attempt.family == 0 || kernel::ParseAddressText(local, &attempt.localAddress) != attempt.family) {
        std::fprintf(stderr, "MakeAttempt: not a pair of addresses of one family: %s, %s\n", local, remote);
        std::abort();
    }
    attempt.localPort = localPort;
    attempt.remotePort = remotePort;
    attempt.protocol = protocol;
    return attempt;
}

LayerValues AuthLayerValues(const ConnectionAttempt& attempt) {
    LayerValues layer;
    layer.layerId = LayerOf(attempt);
    // Sizes the values to cover every field index up to the remote port.
    layer.values.resize(kAuthLayerValueCount);
    // Fields that are never set below stay FWP_EMPTY.
    for (FWPS_INCOMING_VALUE0& value : layer.values) value.value.type = FWP_EMPTY;
    // The field indexes are the same at the four layers.
    SetLayerAddress(layer, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS, attempt.family, attempt.localAddress);
    SetLayerAddress(layer, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS, attempt.family, attempt.remoteAddress);
    SetLayerU16(layer, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT, attempt.localPort);
    SetLayerU16(layer, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT, attempt.remotePort);
    FWP_VALUE0& protocol = layer.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL].value;
    protocol.type = FWP_UINT8;
    protocol.uint8 = attempt.protocol;
    return layer;
}

FWPS_CLASSIFY_OUT0 FreshClassifyOut() {
    FWPS_CLASSIFY_OUT0 out{};
    out.actionType = FWP_ACTION_NONE;
    // Starts with no action and with the write right, so a callout may set the verdict.
    out.rights = FWPS_RIGHT_ACTION_WRITE;
    return out;
}

Verdict InjectValues(const LayerValues& layer, const FWPS_CLASSIFY_OUT0& initial) {
    FWPS_INCOMING_VALUES0 values{};
    values.layerId = layer.layerId;
    values.valueCount = static_cast<UINT32>(layer.values.size());
    // The classify reads straight from layer's storage, which stays valid for the whole call.
    values.incomingValue = const_cast<FWPS_INCOMING_VALUE0*>(layer.values.data());
    Verdict verdict;
    // The classify runs inside the raised-IRQL section, and its output is copied out through the
    // reference capture.
    kernel::RunAtDispatchLevel([&] { verdict.classifyOut = kernel::ClassifyAtLayer(values, initial); });
    // Only a block counts as refused. FWP_ACTION_NONE, left when no callout decides, counts as
    // permitted.
    verdict.permitted = verdict.classifyOut.actionType != FWP_ACTION_BLOCK;
    return verdict;
}

Verdict InjectConnection(const ConnectionAttempt& attempt, const FWPS_CLASSIFY_OUT0& initial) {
    return InjectValues(AuthLayerValues(attempt), initial);
}

}  // namespace qvsky::driver_host
