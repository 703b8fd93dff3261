// Connect and accept attempts injected into the filtering engine as the platform would present them
// at the connection-authorization layers, so that the driver's real classify code decides them. The
// values a layer supplies can be changed before injecting (their count and types), as systems differ
// in what they hand over. Hosted code only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/kernel/kernel.h"

namespace qvsky::driver_host {

enum class ConnectionDirection {
    Inbound,   // an accept: the recv-accept layer
    Outbound,  // a connect: the connect layer
};

struct ConnectionAttempt {
    int family = 4;  // 4 or 6
    ConnectionDirection direction = ConnectionDirection::Outbound;
    // IPv4: the four octets first octet first, in the leading bytes; IPv6: the 16 bytes.
    std::array<uint8_t, 16> localAddress{};
    std::array<uint8_t, 16> remoteAddress{};
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint8_t protocol = 6;
};

// An IPv4 or IPv6 attempt from text addresses ("10.0.0.5", "2001:db8::1"); the family follows the
// remote address. Aborts the test program on text that is not an address.
ConnectionAttempt MakeAttempt(ConnectionDirection direction, const char* local, uint16_t localPort, const char* remote,
                              uint16_t remotePort, uint8_t protocol = 6);

// The values of one classify at one layer. The IPv6 addresses are held here, so the values may be
// moved along with them but not copied.
struct LayerValues {
    UINT16 layerId = 0;
    std::vector<FWPS_INCOMING_VALUE0> values;
    std::vector<std::unique_ptr<FWP_BYTE_ARRAY16>> arrays;
};

// Sets one value of a layer: an address (IPv4 as FWP_UINT32 in host order, IPv6 as a 16-byte array the
// layer holds) or a 16-bit number.
void SetLayerAddress(LayerValues& layer, UINT32 index, int family, const std::array<uint8_t, 16>& address);
void SetLayerU16(LayerValues& layer, UINT32 index, uint16_t number);

// The values the layer of `attempt` supplies: the authorization layers' first eight fields, with the
// addresses (FWP_UINT32 host order, or FWP_BYTE_ARRAY16_TYPE), the ports (FWP_UINT16) and the protocol
// (FWP_UINT8) at their indexes and the others empty.
LayerValues AuthLayerValues(const ConnectionAttempt& attempt);

struct Verdict {
    bool permitted = true;
    FWPS_CLASSIFY_OUT0 classifyOut{};
};

// What the classify output holds before our sublayer: no action yet, the write right held.
FWPS_CLASSIFY_OUT0 FreshClassifyOut();

// Classifies at DISPATCH_LEVEL through the engine; permitted unless the action ends as a block.
Verdict InjectValues(const LayerValues& values, const FWPS_CLASSIFY_OUT0& initial = FreshClassifyOut());
Verdict InjectConnection(const ConnectionAttempt& attempt, const FWPS_CLASSIFY_OUT0& initial = FreshClassifyOut());

}  // namespace qvsky::driver_host
