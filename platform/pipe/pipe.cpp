// The parts of the pipe facility shared by both backends: the peer identity that asks the connection
// itself, the client's check of the server's process, and whole transfers of a byte count.
#include "platform/pipe/pipe.h"

namespace qvsky::platform {
namespace {

class SystemIdentity final : public IPipePeerIdentity {
public:
    bool IsAdministrator(PipeServerInstance& connection) override { return connection.PeerIsAdministrator(); }
    std::optional<uint32_t> SessionId(PipeServerInstance& connection) override { return connection.PeerSessionId(); }
};

// Moves exactly buffer.size() bytes, in as many messages as it takes.
template <typename Bytes, typename Transfer>
bool TransferPipeBytes(Bytes buffer, Transfer transfer) {
    for (size_t offset = 0; offset < buffer.size();) {
        const PipeIoResult moved = transfer(buffer.subspan(offset));
        if (!moved.Ok() || moved.bytes == 0 || moved.bytes > buffer.size() - offset) return false;
        offset += moved.bytes;
    }
    return true;
}

}  // namespace

bool ReceivePipeBytes(PipeConnection& connection, std::span<uint8_t> bytes, uint32_t chunkTimeoutMs) {
    return TransferPipeBytes(bytes,
                             [&](std::span<uint8_t> rest) { return connection.Read(rest, chunkTimeoutMs, nullptr); });
}

bool SendPipeBytes(PipeConnection& connection, std::span<const uint8_t> bytes, uint32_t chunkTimeoutMs) {
    return TransferPipeBytes(
        bytes, [&](std::span<const uint8_t> rest) { return connection.Write(rest, chunkTimeoutMs, nullptr); });
}

std::unique_ptr<PipeConnection> ConnectToPipeServedBy(std::string_view name, PipeDirection serverDirection,
                                                      uint32_t waitMs, const PipeServerProcessQuery& acceptedServer,
                                                      uint32_t& error) {
    std::unique_ptr<PipeConnection> connection = ConnectToPipe(name, serverDirection, waitMs, error);
    if (!connection) return nullptr;
    // Asked after the connection: a service that restarted in between has its new process by now.
    const std::optional<uint32_t> accepted = acceptedServer ? acceptedServer() : std::nullopt;
    const std::optional<uint32_t> server = connection->PeerProcessId();
    if (!accepted || !server || *accepted != *server) {
        error = kErrorAccessDenied;
        return nullptr;
    }
    error = 0;
    return connection;
}

IPipePeerIdentity& SystemPipePeerIdentity() {
    static SystemIdentity identity;
    return identity;
}

}  // namespace qvsky::platform
