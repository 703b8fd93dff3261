// The driver host's injection socket ("QVWarden.inject" in the runtime directory, SOCK_SEQPACKET,
// mode 0600): another process (the demo, an end-to-end test) hands over connect and accept attempts
// and gets the driver's verdict, decided by the real classify code through the filtering engine.
//
// One message each way, little-endian:
//   request (48 bytes)  u32 family (4 or 6), u32 direction (0 accept, 1 connect), 16 bytes local address,
//                       16 bytes remote address (IPv4: four octets first octet first, then zeros),
//                       u16 local port, u16 remote port, u8 protocol, 3 zero bytes
//   reply (12 bytes)    u32 permitted (1 or 0), u32 the classify output's action, u32 its rights
// A malformed request ends the connection. Connections are served one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/host/connection_injection.h"
#include "driver/kernel/message_socket.h"

namespace qvsky::driver_host {

inline constexpr const char* kInjectionSocketFileName = "QVWarden.inject";
inline constexpr size_t kInjectionRequestBytes = 48;
inline constexpr size_t kInjectionReplyBytes = 12;

// The request bytes of an attempt, and back; nothing for bytes that are not a valid request.
std::string EncodeInjectionRequest(const ConnectionAttempt& attempt);
std::optional<ConnectionAttempt> DecodeInjectionRequest(const uint8_t* data, size_t length);

// Serves the injection socket at `socketPath`; nothing, with `error` set, on failure.
std::unique_ptr<kernel::MessageServer> StartInjectionServer(const std::string& socketPath, std::string* error);

// Sends one attempt over a connected injection socket; nothing when the exchange fails.
std::optional<Verdict> SendInjection(kernel::MessageClient& client, const ConnectionAttempt& attempt);

}  // namespace qvsky::driver_host
