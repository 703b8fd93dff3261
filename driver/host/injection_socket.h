// The driver host's injection socket ("QVWarden.inject" in the runtime directory, SOCK_SEQPACKET,
// mode 0600): another process (the demo, an end-to-end test) hands over connect and accept attempts
// and gets the driver's verdict, decided by the real classify code through the filtering engine.
//
// One message each way, little-endian. A connect or accept:
//   request (48 bytes)  u32 family (4 or 6), u32 direction (0 accept, 1 connect), 16 bytes local address,
//                       16 bytes remote address (IPv4: four octets first octet first, then zeros),
//                       u16 local port, u16 remote port, u8 protocol, 3 zero bytes
//   reply (12 bytes)    u32 permitted (1 or 0), u32 the classify output's action, u32 its rights
// Outbound traffic: a u32 kind, then the 48 bytes above (a connect: direction 1), then
//   kind 0x10, stream data     u32 stream id, 1 or more bytes the local side sends on that stream
//   kind 0x11, stream close    u32 stream id: the local side shuts its sending down
//   kind 0x20, datagram        0 or more bytes of UDP payload
// A stream id names one StreamConnection of the injection connection from its first data until it is
// closed or dropped (the id may then start a new stream); the connection's streams end with it.
// Replies: a datagram as a connect; a stream message (12 bytes) u32 state (0 inspecting, 1 allowed,
// 2 dropped), u32 the last classify output's action, u32 the bytes of the stream let through so far.
// A malformed request ends the connection. Connections are served at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/host/connection_injection.h"
#include "driver/host/traffic_injection.h"
#include "driver/kernel/message_socket.h"

namespace qvsky::driver_host {

inline constexpr const char* kInjectionSocketFileName = "QVWarden.inject";
inline constexpr size_t kInjectionRequestBytes = 48;
inline constexpr size_t kInjectionReplyBytes = 12;
inline constexpr uint32_t kInjectStreamData = 0x10;
inline constexpr uint32_t kInjectStreamClose = 0x11;
inline constexpr uint32_t kInjectDatagram = 0x20;
// The kind, the endpoints, a stream id and up to 64 KiB of data.
inline constexpr size_t kInjectionMaxRequestBytes = 4 + kInjectionRequestBytes + 4 + 65536;

struct StreamReply {
    StreamState state = StreamState::Inspecting;
    uint32_t action = 0;
    uint32_t delivered = 0;
};

// The request bytes of an attempt, and back; nothing for bytes that are not a valid request.
std::string EncodeInjectionRequest(const ConnectionAttempt& attempt);
std::optional<ConnectionAttempt> DecodeInjectionRequest(const uint8_t* data, size_t length);

// Serves the injection socket at `socketPath`; nothing, with `error` set, on failure.
std::unique_ptr<kernel::MessageServer> StartInjectionServer(const std::string& socketPath, std::string* error);

// Sends one attempt over a connected injection socket; nothing when the exchange fails.
std::optional<Verdict> SendInjection(kernel::MessageClient& client, const ConnectionAttempt& attempt);
// Stream data (empty `bytes` with `close`: the close message) and datagrams; nothing when the
// exchange fails.
std::optional<StreamReply> SendStreamData(kernel::MessageClient& client, const ConnectionAttempt& endpoints,
                                          uint32_t streamId, std::span<const uint8_t> bytes, bool close = false);
std::optional<Verdict> SendDatagram(kernel::MessageClient& client, const ConnectionAttempt& endpoints,
                                    std::span<const uint8_t> payload);

}  // namespace qvsky::driver_host
