// Test stand-in for the peer identity: answers what the test sets, since Wine makes every caller an
// administrator and cannot show a second user session.
#pragma once

#include <atomic>

#include "platform/pipe/pipe.h"

namespace qvsky::platform {

class FakePipePeerIdentity final : public IPipePeerIdentity {
public:
    std::atomic<bool> administrator{true};
    // Each connection gets a session of its own unless sameSession is set.
    std::atomic<bool> sameSession{false};

    bool IsAdministrator(PipeServerInstance&) override { return administrator; }
    std::optional<uint32_t> SessionId(PipeServerInstance&) override {
        return sameSession ? 1u : nextSession_.fetch_add(1) + 1;
    }

private:
    std::atomic<uint32_t> nextSession_{1};
};

}  // namespace qvsky::platform
