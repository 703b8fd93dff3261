// "/v4/client/data": the policy data as binary frames, a reset or the difference from the version the
// client holds. Control paths under "/test/control/data/": "fault/NAME[/STATUS[/MS]]" (NAME one of
// none, status, empty, truncated, stall, wrong-digest, bad-frame) and "last-form" (the fields of the
// last request, one "name=value" line each).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tools/test_cloud/published_blocklist.h"
#include "tools/test_cloud/router.h"

namespace qvsky::tools {

// How the data endpoint misbehaves for the requests that follow.
enum class DataFault {
    None,
    Status,       // the given status with a short text body
    EmptyBody,    // the given status with no body
    Truncated,    // the reply's Content-Length, but half the body, then the connection closes
    Stall,        // no reply until the connection is closed after the stall time
    WrongDigest,  // a frame whose digest does not match the lists
    BadFrame,     // 200 with bytes that are no frame
};

class DataEndpoint : public Endpoint {
public:
    DataEndpoint(const PublishedBlocklist& blocklist, std::string credential)
        : blocklist_(blocklist), credential_(std::move(credential)) {}

    void AddRoutes(Router& router) override;
    void Reset() override;

private:
    Reply Handle(const Request& request);
    Reply Control(const std::vector<std::string>& arguments);

    const PublishedBlocklist& blocklist_;
    const std::string credential_;
    std::mutex mutex_;
    DataFault fault_ = DataFault::None;
    uint32_t faultStatus_ = 0;
    uint32_t faultStallMs_ = 0;
    std::map<std::string, std::string> lastForm_;
};

}  // namespace qvsky::tools
