// The injection socket's server and its one request and reply.
#include "driver/host/injection_socket.h"

#include <cstring>
#include <map>

#include "driver/include/device_socket_protocol.h"

namespace qvsky::driver_host {
namespace {

namespace wire = kernel::device_socket;

// Byte offsets within the 48-byte request: family and direction as u32 at 0 and 4, the two 16-byte
// addresses at 8 and 24, u16 ports at 40 and 42, protocol at 44; bytes 45 to 47 are reserved and
// must be zero for a request to decode.
constexpr size_t kFamily = 0;
constexpr size_t kDirection = 4;
constexpr size_t kLocalAddress = 8;
constexpr size_t kRemoteAddress = 24;
constexpr size_t kLocalPort = 40;
constexpr size_t kRemotePort = 42;
constexpr size_t kProtocol = 44;
constexpr size_t kReserved = 45;

// Little-endian: 0x1F90 (8080) is written as 0x90 then 0x1F, and GetU16 rebuilds it as in[0] |
// in[1] << 8.
void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}
uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

// An empty range counts as all zero; used for the reserved tail and for the unused twelve bytes of
// IPv4 addresses.
bool AllZero(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

}  // namespace

std::string EncodeInjectionRequest(const ConnectionAttempt& attempt) {
    // Zero initialisation leaves the reserved bytes 45 to 47 at zero, which the decoder insists
    // on.
    uint8_t bytes[kInjectionRequestBytes] = {};
    wire::PutU32(bytes + kFamily, static_cast<uint32_t>(attempt.family));
    // Inbound is written as 0 and every other direction as 1, the reverse of the mapping
    // DecodeInjectionRequest applies.
    wire::PutU32(bytes + kDirection, attempt.direction == ConnectionDirection::Inbound ? 0 : 1);
    // Sixteen bytes are copied whatever the family, so an IPv4 attempt decodes again only if its
    // last twelve address bytes are zero.
    std::memcpy(bytes + kLocalAddress, attempt.localAddress.data(), 16);
    std::memcpy(bytes + kRemoteAddress, attempt.remoteAddress.data(), 16);
    PutU16(bytes + kLocalPort, attempt.localPort);
    PutU16(bytes + kRemotePort, attempt.remotePort);
    bytes[kProtocol] = attempt.protocol;
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

std::optional<ConnectionAttempt> DecodeInjectionRequest(const uint8_t* data, size_t length) {
    // Rejects rather than repairs: any length but 48, or a nonzero reserved byte, yields nullopt.
    if (length != kInjectionRequestBytes || !AllZero(data + kReserved, kInjectionRequestBytes - kReserved)) {
        return std::nullopt;
    }
    const uint32_t family = wire::GetU32(data + kFamily);
    const uint32_t direction = wire::GetU32(data + kDirection);
    // Family must be 4 or 6 and direction 0 or 1; for example family 5 or direction 2 yields
    // nullopt.
    if ((family != 4 && family != 6) || direction > 1) return std::nullopt;
    // An IPv4 address fills only the leading four bytes.
    if (family == 4 && (!AllZero(data + kLocalAddress + 4, 12) || !AllZero(data + kRemoteAddress + 4, 12))) {
        return std::nullopt;
    }
    // Fields are read back at the offsets EncodeInjectionRequest wrote them, so the encoded fields
    // of an accepted request round-trip.
    ConnectionAttempt attempt;
    attempt.family = static_cast<int>(family);
    attempt.direction = direction == 0 ? ConnectionDirection::Inbound : ConnectionDirection::Outbound;
    std::memcpy(attempt.localAddress.data(), data + kLocalAddress, 16);
    std::memcpy(attempt.remoteAddress.data(), data + kRemoteAddress, 16);
    attempt.localPort = GetU16(data + kLocalPort);
    attempt.remotePort = GetU16(data + kRemotePort);
    attempt.protocol = data[kProtocol];
    return attempt;
}

namespace {

// Verdict reply for connects and datagrams: permitted as 1 or 0, then action type and rights,
// little-endian; the three puts fill all 12 bytes of the uninitialised array.
std::string VerdictReply(const Verdict& verdict) {
    uint8_t reply[kInjectionReplyBytes];
    wire::PutU32(reply, verdict.permitted ? 1 : 0);
    wire::PutU32(reply + 4, verdict.classifyOut.actionType);
    wire::PutU32(reply + 8, verdict.classifyOut.rights);
    return std::string(reinterpret_cast<const char*>(reply), sizeof(reply));
}

// The outbound traffic of one injection connection: its open streams by id. A stream's record goes
// when the stream ends (closed or dropped) or the connection does, and only the bytes it still holds
// are kept: a client may run many streams, or much data, through one connection.
class TrafficSessions {
public:
    // Parses a u32 kind, the 48-byte endpoints and a kind-specific rest; a message under 52 bytes,
    // endpoints that do not decode, or an inbound direction gets nullopt.
    std::optional<std::string> Answer(const uint8_t* data, size_t length) {
        constexpr size_t kHead = 4 + kInjectionRequestBytes;
        if (length < kHead) return std::nullopt;
        const uint32_t kind = wire::GetU32(data);
        const auto endpoints = DecodeInjectionRequest(data + 4, kInjectionRequestBytes);
        if (!endpoints || endpoints->direction != ConnectionDirection::Outbound) return std::nullopt;
        const std::span<const uint8_t> rest(data + kHead, length - kHead);
        // Datagrams keep no state: the payload, possibly empty, is classified at once and answered
        // in the connect reply layout.
        if (kind == kInjectDatagram) return VerdictReply(InjectDatagram(*endpoints, rest));
        // Stream kinds need at least the 4-byte stream id after the endpoints; any other kind is
        // malformed.
        if ((kind != kInjectStreamData && kind != kInjectStreamClose) || rest.size() < 4) return std::nullopt;
        const uint32_t id = wire::GetU32(rest.data());
        const std::span<const uint8_t> bytes = rest.subspan(4);
        // Data must carry one byte or more and a close none: data with nothing after the id, or a
        // close with bytes, yields nullopt.
        if ((kind == kInjectStreamData) == bytes.empty()) return std::nullopt;
        auto found = streams_.find(id);
        // An unknown id starts a stream with this message's endpoints; for a known id the
        // endpoints sent now are not compared, and the stream keeps those of its first message. A
        // close for an unknown id makes a stream with nothing held, so Close presents nothing.
        if (found == streams_.end()) found = streams_.try_emplace(id, *endpoints).first;
        StreamConnection& stream = found->second;
        if (kind == kInjectStreamData) {
            stream.Send(bytes);
        } else {
            stream.Close();
        }
        // Only held bytes are kept between messages; DeliveredCount still includes the forgotten
        // bytes.
        stream.ForgetDelivered();
        uint8_t reply[kInjectionReplyBytes];
        wire::PutU32(reply, static_cast<uint32_t>(stream.State()));
        wire::PutU32(reply + 4, stream.LastClassifyOut().actionType);
        // The cumulative delivered count is cut to 32 bits on the wire.
        wire::PutU32(reply + 8, static_cast<uint32_t>(stream.DeliveredCount()));
        // Erased only after the reply fields are read, since found is invalid after erase; the
        // same id may then start a new stream.
        if (kind == kInjectStreamClose || stream.State() == StreamState::Dropped) streams_.erase(found);
        return std::string(reinterpret_cast<const char*>(reply), sizeof(reply));
    }

private:
    // Keyed by stream id and owned through the shared pointer of one connection's handler, so ids
    // are per connection.
    std::map<uint32_t, StreamConnection> streams_;
};

// Traffic prefix: the 4-byte kind plus the 48 encoded endpoints, 52 bytes, which Answer reads as
// kHead.
std::string TrafficRequest(uint32_t kind, const ConnectionAttempt& endpoints) {
    uint8_t head[4];
    wire::PutU32(head, kind);
    return std::string(reinterpret_cast<const char*>(head), 4) + EncodeInjectionRequest(endpoints);
}

// Sends a connect or datagram request and reads the verdict reply.
std::optional<Verdict> ExchangeForVerdict(kernel::MessageClient& client, const std::string& request) {
    // Asks for up to 12 bytes; a reply of any other size counts as a failed exchange.
    const auto reply = client.Exchange(request, kInjectionReplyBytes);
    if (!reply || reply->size() != kInjectionReplyBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply->data());
    Verdict verdict;
    // Only exactly 1 counts as permitted; any other value reads as refused.
    verdict.permitted = wire::GetU32(bytes) == 1;
    verdict.classifyOut.actionType = wire::GetU32(bytes + 4);
    verdict.classifyOut.rights = wire::GetU32(bytes + 8);
    return verdict;
}

}  // namespace

std::unique_ptr<kernel::MessageServer> StartInjectionServer(const std::string& socketPath, std::string* error) {
    // Each connection has traffic of its own, which ends with it.
    const auto newConnection = []() -> kernel::MessageServer::Handler {
        // Each call of the factory makes a fresh TrafficSessions that only the returned handler
        // holds, so streams are not shared across connections and go with the handler.
        auto sessions = std::make_shared<TrafficSessions>();
        return [sessions](const uint8_t* data, size_t length) -> std::optional<std::string> {
            // Exactly 48 bytes is a bare connect or accept attempt; any other length goes to the
            // traffic sessions. A traffic message is at least 52 bytes, so the two cannot be
            // confused.
            if (length != kInjectionRequestBytes) return sessions->Answer(data, length);
            const auto attempt = DecodeInjectionRequest(data, length);
            if (!attempt) return std::nullopt;
            // Unlike traffic messages, both directions are accepted here.
            return VerdictReply(InjectConnection(*attempt));
        };
    };
    // The cap admits the largest stream message: 4 + 48 + 4 + 65536 = 65592 bytes.
    return kernel::MessageServer::Start(socketPath, kInjectionMaxRequestBytes, newConnection, error);
}

std::optional<StreamReply> SendStreamData(kernel::MessageClient& client, const ConnectionAttempt& endpoints,
                                          uint32_t streamId, std::span<const uint8_t> bytes, bool close) {
    // With close set the kind is 0x11 and bytes must be empty, or Answer rejects the message.
    std::string request = TrafficRequest(close ? kInjectStreamClose : kInjectStreamData, endpoints);
    uint8_t id[4];
    wire::PutU32(id, streamId);
    request.append(reinterpret_cast<const char*>(id), 4);
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto reply = client.Exchange(request, kInjectionReplyBytes);
    if (!reply || reply->size() != kInjectionReplyBytes) return std::nullopt;
    const auto* out = reinterpret_cast<const uint8_t*>(reply->data());
    StreamReply result;
    // Fields are read in the order Answer writes them: state, last action type, delivered count.
    result.state = static_cast<StreamState>(wire::GetU32(out));
    result.action = wire::GetU32(out + 4);
    result.delivered = wire::GetU32(out + 8);
    return result;
}

std::optional<Verdict> SendDatagram(kernel::MessageClient& client, const ConnectionAttempt& endpoints,
                                    std::span<const uint8_t> payload) {
    std::string request = TrafficRequest(kInjectDatagram, endpoints);
    // Appended straight after the 52-byte prefix; an empty payload is a valid datagram.
    request.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return ExchangeForVerdict(client, request);
}

std::optional<Verdict> SendInjection(kernel::MessageClient& client, const ConnectionAttempt& attempt) {
    // The bare 48-byte request, which the server's length test routes to InjectConnection rather
    // than to the traffic sessions.
    return ExchangeForVerdict(client, EncodeInjectionRequest(attempt));
}

}  // namespace qvsky::driver_host
