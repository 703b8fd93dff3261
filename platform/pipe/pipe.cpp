// The peer identity that asks the connection itself, shared by both backends.
#include "platform/pipe/pipe.h"

namespace qvsky::platform {
namespace {

class SystemIdentity final : public IPipePeerIdentity {
public:
    bool IsAdministrator(PipeServerInstance& connection) override { return connection.PeerIsAdministrator(); }
    std::optional<uint32_t> SessionId(PipeServerInstance& connection) override { return connection.PeerSessionId(); }
};

}  // namespace

IPipePeerIdentity& SystemPipePeerIdentity() {
    static SystemIdentity identity;
    return identity;
}

}  // namespace qvsky::platform
