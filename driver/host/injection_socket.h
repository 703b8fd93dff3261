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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "driver/host/connection_injection.h"

namespace qvsky::driver_host {

inline constexpr const char* kInjectionSocketFileName = "QVWarden.inject";
inline constexpr size_t kInjectionRequestBytes = 48;
inline constexpr size_t kInjectionReplyBytes = 12;

// The request bytes of an attempt, and back; nothing for bytes that are not a valid request.
std::string EncodeInjectionRequest(const ConnectionAttempt& attempt);
std::optional<ConnectionAttempt> DecodeInjectionRequest(const uint8_t* data, size_t length);

class InjectionServer {
public:
    // Listens on `socketPath` (a stale file there is replaced); nothing, with `error` set, on failure.
    static std::unique_ptr<InjectionServer> Start(const std::string& socketPath, std::string* error);
    ~InjectionServer();
    InjectionServer(const InjectionServer&) = delete;
    InjectionServer& operator=(const InjectionServer&) = delete;

    // Ends the connection being served and the socket file.
    void Stop();

private:
    InjectionServer(std::string socketPath, int listenSocket, int stopEvent);
    void Serve();
    // Answers the requests of one connection until it ends or the server stops.
    void ServeConnection(int socket);

    const std::string socketPath_;
    const int listenSocket_;
    const int stopEvent_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

// Sends one attempt over a connected injection socket; nothing when the exchange fails.
std::optional<Verdict> SendInjection(int socket, const ConnectionAttempt& attempt);

}  // namespace qvsky::driver_host
