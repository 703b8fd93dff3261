// Message pipes between the service and its clients: the server's listening instances, the client's
// connection, time-outs on every wait, and what the server may learn about its peer.
//
// Contract (both backends): a message is read whole or the read fails; a message longer than the
// reader's buffer fails with kErrorMoreData. Every wait ends after its time-out with kErrorTimeout,
// or at once with kErrorOperationAborted when the stop signal it watches is set. Errors are Windows
// error numbers (platform/win_error.h).
// Windows: message-mode named pipes \\.\pipe\NAME with overlapped I/O. Every instance admits
// LocalSystem and administrators fully, interactive users to read and write but not to create
// instances. Linux: AF_UNIX SOCK_SEQPACKET sockets named NAME in the runtime directory, open to every
// local user; only who may write that directory (root) can create them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace qvsky::platform {

// A manual-reset signal: once set, every pipe wait that watches it ends with kErrorOperationAborted.
class PipeStopSignal {
public:
    PipeStopSignal();
    ~PipeStopSignal();
    PipeStopSignal(const PipeStopSignal&) = delete;
    PipeStopSignal& operator=(const PipeStopSignal&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True once set; false after timeoutMs.
    bool Wait(uint32_t timeoutMs) const;

    // The backend's own object (an event handle or an eventfd).
    void* Native() const { return native_; }

private:
    void* native_;
};

struct PipeIoResult {
    uint32_t error = 0;
    size_t bytes = 0;
    bool Ok() const { return error == 0; }
};

// One connected end. A connection is used by one thread at a time.
class PipeConnection {
public:
    virtual ~PipeConnection() = default;

    // One message into buffer. A longer message fails with kErrorMoreData; the peer's close gives
    // kErrorBrokenPipe. stop may be null.
    virtual PipeIoResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs, const PipeStopSignal* stop) = 0;
    // bytes as one message, all or nothing from the caller's view: a failure leaves the connection
    // unusable.
    virtual PipeIoResult Write(std::span<const uint8_t> bytes, uint32_t timeoutMs, const PipeStopSignal* stop) = 0;

    // The process at the other end: the client for a server, the server for a client.
    virtual std::optional<uint32_t> PeerProcessId() = 0;
};

enum class PipeDirection { Duplex, Outbound };

struct PipeServerSettings {
    std::string name;  // the bare pipe name, without \\.\pipe\ or a folder
    PipeDirection direction = PipeDirection::Duplex;
    // Fails with kErrorAccessDenied when the pipe exists already (someone else may be squatting).
    bool firstInstance = false;
    uint32_t bufferSize = 65536;
};

// One server instance: it listens, serves one client, and can listen again after Disconnect.
class PipeServerInstance : public PipeConnection {
public:
    // 0 once a client is connected.
    virtual uint32_t WaitForClient(const PipeStopSignal* stop) = 0;
    // Ends the client's connection; the instance takes the next client at its next WaitForClient. Gives the client up
    // to drainMs (or until stop is set) to take what was written and close its end first.
    virtual void Disconnect(uint32_t drainMs, const PipeStopSignal* stop) = 0;

    // The connected client's user session (Windows) or user id (Linux).
    virtual std::optional<uint32_t> PeerSessionId() = 0;
    // Windows: impersonation, then membership of the Administrators group in the thread token.
    // Linux: root, or a member (primary or supplementary group at connect time) of the group named
    // by QVSKY_ADMIN_GROUP.
    virtual bool PeerIsAdministrator() = 0;
};

// Destroying an instance closes it; its client may still read what was written before.
std::unique_ptr<PipeServerInstance> CreatePipeInstance(const PipeServerSettings& settings, uint32_t& error);

// The connections of one duplex pipe accepted and read on one thread, with no thread per connection
// (Windows: overlapped connects and reads on the instances, awaited together; Linux: poll over the
// sockets), so that a client that connects and sends nothing holds no thread. A connection is
// read here until its owner has what it wants, then released to be answered elsewhere, or closed;
// once answered it can be taken back, to be held here until its client is done with it.
// Used by one thread at a time, except Wake.
class PipeReception {
public:
    enum class EventKind {
        Connected,  // a new client: it is read only when asked to
        Message,    // one whole message, as Read asked for
        Failed,     // the read failed (kErrorMoreData: longer than asked; kErrorBrokenPipe: closed)
    };
    struct Event {
        EventKind kind = EventKind::Connected;
        uint64_t connection = 0;
        std::vector<uint8_t> bytes;
        uint32_t error = 0;
    };

    virtual ~PipeReception() = default;

    // What happened, once something has, or nothing after timeoutMs or when stop is set.
    virtual std::vector<Event> Wait(uint32_t timeoutMs, const PipeStopSignal* stop) = 0;
    // Reads the connection's next message of at most maxBytes (at least 1); it comes as one event.
    virtual void Read(uint64_t connection, size_t maxBytes) = 0;
    // The connection, for questions about its peer.
    virtual PipeServerInstance& Connection(uint64_t connection) = 0;
    // Takes a connection that has no read under way out of the reception, to be answered by its new
    // owner, then closed or taken back (never to wait for another client).
    virtual std::unique_ptr<PipeServerInstance> Release(uint64_t connection) = 0;
    // Ends a connection, also one with a read under way. A plain close: its client may still read
    // what was written to it before.
    virtual void Close(uint64_t connection) = 0;
    // Takes back a connection that Release gave out, under the same id, once its new owner has done
    // with it, so that it is held here and ties up none of the owner's threads. It has no read under
    // way until one is asked for.
    virtual void TakeBack(uint64_t connection, std::unique_ptr<PipeServerInstance> instance) = 0;
    // Ends the wait under way, or else the next one, at once. Safe from any thread while the
    // reception exists.
    virtual void Wake() = 0;
    // Ends a connection so that what its client has not read yet is freed, where the system can
    // (Windows: a disconnect), and answers true. Where only the client's own close frees it (Linux:
    // what was sent stays queued for the client, whatever becomes of this end), answers false and
    // leaves the connection as it was.
    virtual bool Disconnect(uint64_t connection) = 0;
};

// Takes the pipe name (its first instance when settings.firstInstance says so) and keeps
// `listening` instances waiting for clients (Linux: one listening socket serves them all).
std::unique_ptr<PipeReception> CreatePipeReception(const PipeServerSettings& settings, size_t listening,
                                                   uint32_t& error);

// Connects to a server instance, waiting up to waitMs for a free one (kErrorSemTimeout after that);
// a pipe that does not exist fails at once with kErrorFileNotFound. Reads in message mode.
std::unique_ptr<PipeConnection> ConnectToPipe(std::string_view name, PipeDirection serverDirection, uint32_t waitMs,
                                              uint32_t& error);

// Moves exactly bytes.size() bytes in as many messages as it takes, each message within
// chunkTimeoutMs: a message that fails, moves nothing or more than was left fails the transfer.
// Nothing to move succeeds.
bool ReceivePipeBytes(PipeConnection& connection, std::span<uint8_t> bytes, uint32_t chunkTimeoutMs);
bool SendPipeBytes(PipeConnection& connection, std::span<const uint8_t> bytes, uint32_t chunkTimeoutMs);

// The process that alone may serve a pipe (the service's), asked for at each connection; nothing
// when it cannot be learnt (a stopped service, a failed query).
using PipeServerProcessQuery = std::function<std::optional<uint32_t>()>;

// A client's connection to the one process entitled to serve the pipe: ConnectToPipe, then the
// server's process id must equal what acceptedServer answers, before the caller writes a byte to a
// possible impostor. A mismatch, or a process that cannot be learnt on either side, closes the
// connection and fails with kErrorAccessDenied.
std::unique_ptr<PipeConnection> ConnectToPipeServedBy(std::string_view name, PipeDirection serverDirection,
                                                      uint32_t waitMs, const PipeServerProcessQuery& acceptedServer,
                                                      uint32_t& error);

// The seam through which servers ask about their peer, so that tests can answer for the system.
class IPipePeerIdentity {
public:
    virtual ~IPipePeerIdentity() = default;
    virtual bool IsAdministrator(PipeServerInstance& connection) = 0;
    virtual std::optional<uint32_t> SessionId(PipeServerInstance& connection) = 0;
};

// Asks the connection itself.
IPipePeerIdentity& SystemPipePeerIdentity();

}  // namespace qvsky::platform
