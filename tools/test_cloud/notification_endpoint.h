// "/v4/client/notification": the readable details of blocked hash pairs, answered from the published
// blocklist's items (address or domain name, the line's country, a fixed reason). Control paths under
// "/test/control/notification/": "fault/NAME[/STATUS[/MS]]" (NAME one of none, status, single,
// not-json, bad-elements, stall) and "pairs" (the number of pairs asked for since the last reset).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "tools/test_cloud/published_blocklist.h"
#include "tools/test_cloud/router.h"

namespace qvsky::tools {

inline constexpr char kListedReason[] = "Listed by the test cloud";

enum class NotificationFault {
    None,
    Status,       // the given status with the ordinary results body
    Single,       // the record of the first pair alone, as the reply object itself
    NotJson,      // 200 with a body that is no JSON
    BadElements,  // malformed elements before and after the ordinary ones
    Stall,        // no reply until the connection is closed after the stall time
};

class NotificationEndpoint : public Endpoint {
public:
    NotificationEndpoint(const PublishedBlocklist& blocklist, std::string credential)
        : blocklist_(blocklist), credential_(std::move(credential)) {}

    void AddRoutes(Router& router) override;
    void Reset() override;

private:
    Reply Handle(const Request& request);
    Reply Control(const std::vector<std::string>& arguments);

    const PublishedBlocklist& blocklist_;
    const std::string credential_;
    std::mutex mutex_;
    NotificationFault fault_ = NotificationFault::None;
    uint32_t faultStatus_ = 0;
    uint32_t faultStallMs_ = 0;
    uint64_t pairs_ = 0;
};

}  // namespace qvsky::tools
