// Serves a loaded driver's device on a SOCK_SEQPACKET socket (device_socket_protocol.h), as the I/O
// manager serves "\\.\QVWarden" on Windows: each connection is one open file of the device, each request
// one device-control IRP, and the end of a connection is the handle's cleanup and close, which cancels
// its pending requests. Only root may connect, mirroring the device's LocalSystem-only access list.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvsky::kernel {

class DeviceConnection;
class SeqPacketListener;

class DeviceServer {
public:
    // Connections served at once; more are refused.
    static constexpr size_t kMaxConnections = 64;

    // Listens on `socketPath` (a stale socket file there is replaced; the new one gets mode 0600) and
    // opens `deviceName` in the kernel layer for every connection. Nothing, with `error` set, when
    // the socket cannot be made or another server still answers there.
    static std::unique_ptr<DeviceServer> Start(const std::string& socketPath, const std::string& deviceName,
                                               std::string* error);

    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Stops accepting and ends every connection: each file is cleaned up and closed (its pending
    // requests end cancelled, and those replies are still sent), then the socket file goes.
    void Stop();

private:
    DeviceServer(std::string deviceName, std::unique_ptr<SeqPacketListener> listener);
    void AcceptLoop();
    void ReapFinished();

    struct Served {
        std::shared_ptr<DeviceConnection> connection;
        std::thread thread;
    };

    const std::string deviceName_;
    const std::unique_ptr<SeqPacketListener> listener_;
    std::thread acceptor_;
    std::mutex mutex_;  // guards served_ and stopped_
    std::vector<Served> served_;
    bool stopped_ = false;
};

}  // namespace qvsky::kernel
