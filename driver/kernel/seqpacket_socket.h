// The socket plumbing shared by the host's local servers (the device socket, the injection socket)
// and their clients: SOCK_SEQPACKET Unix sockets whose file only its owner may open, and a stop event
// that ends the waits of the threads serving one.
#pragma once

#include <memory>
#include <string>

struct sockaddr_un;

namespace qvsky::kernel {

// The address of the socket file at `path`; false when the path does not fit one.
bool SocketAddressOf(const std::string& path, sockaddr_un* address);

// A SOCK_SEQPACKET socket connected to the file at `path`, or -1.
int ConnectSeqPacket(const std::string& path);

class SeqPacketListener {
public:
    // Listens on `path` (a stale socket file there is replaced; the new one gets mode 0600). Nothing,
    // with `error` set, on failure, and when a server still answers at `path` or something other
    // than a socket file is there.
    static std::unique_ptr<SeqPacketListener> Listen(const std::string& path, int backlog, std::string* error);

    ~SeqPacketListener();
    SeqPacketListener(const SeqPacketListener&) = delete;
    SeqPacketListener& operator=(const SeqPacketListener&) = delete;

    // The next connection, or -1 once stopped.
    int Accept();
    // Waits until `socket` has something to read or has been hung up; false once stopped.
    bool WaitReadable(int socket);
    // Ends every wait, now and later, and removes the socket file.
    void Stop();

private:
    SeqPacketListener(std::string path, int socket, int stopEvent);

    const std::string path_;
    const int socket_;
    const int stopEvent_;
};

}  // namespace qvsky::kernel
