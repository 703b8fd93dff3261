// Plain bytes of the traffic the inspection callouts read: DNS queries (UDP and TCP framing), TLS
// records around a ClientHello, HTTP requests, QUIC client Initials. Hosted code only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/testing/client_hello_builder.h"
#include "driver/testing/quic_packet_builder.h"

namespace qvwarden_test {

inline std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A name in DNS wire form (labels and the closing 0).
inline std::vector<uint8_t> DnsName(std::string_view name) {
    std::vector<uint8_t> out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A DNS header with `questions` in its count, then `body` as it stands.
inline std::vector<uint8_t> DnsMessage(uint16_t questions, const std::vector<uint8_t>& body, uint8_t flags = 0x01) {
    std::vector<uint8_t> out = {
        0x12, 0x34, flags, 0x00, static_cast<uint8_t>(questions >> 8), static_cast<uint8_t>(questions), 0, 0,
        0,    0,    0,     0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A standard query for the names, type A, class IN.
inline std::vector<uint8_t> DnsQuery(const std::vector<std::string>& names) {
    std::vector<uint8_t> body;
    for (const std::string& name : names) {
        const std::vector<uint8_t> wire = DnsName(name);
        body.insert(body.end(), wire.begin(), wire.end());
        body.insert(body.end(), {0, 1, 0, 1});
    }
    return DnsMessage(static_cast<uint16_t>(names.size()), body);
}

// DNS over TCP: the 16-bit length prefix and the message.
inline std::vector<uint8_t> DnsOverTcp(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// A ClientHello naming `host`, in one handshake record.
inline std::vector<uint8_t> TlsClientHelloRecord(const std::string& host) {
    ClientHelloFields fields;
    fields.names = {{0, host}};
    const std::vector<uint8_t> message = ClientHelloMessage(ClientHelloBody(fields));
    std::vector<uint8_t> record = {22, 3, 1, static_cast<uint8_t>(message.size() >> 8),
                                   static_cast<uint8_t>(message.size())};
    record.insert(record.end(), message.begin(), message.end());
    return record;
}

inline std::vector<uint8_t> HttpGet(const std::string& host) {
    const std::string text = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A protected client Initial of `version` whose CRYPTO frame carries a ClientHello naming `host`.
inline std::vector<uint8_t> QuicInitial(const std::string& host, uint32_t version = 1, size_t size = 1200) {
    ClientHelloFields fields;
    fields.names = {{0, host}};
    InitialPacketFields packet;
    packet.version = version;
    packet.frames = CryptoFrame(0, ClientHelloMessage(ClientHelloBody(fields)));
    packet.packetSize = size;
    return BuildInitialPacket(packet);
}

}  // namespace qvwarden_test
