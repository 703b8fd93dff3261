// The statistics path: GET, answers {"known_threat_count": N} with N the entries of the newest
// published blocklist. Control paths under "/test/control/statistics/": "reply" (the POST body
// becomes the reply body, served with 200 as it stands), "fault/status/N" (status N; 304 without a
// body), "fault/none".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tools/test_cloud/published_blocklist.h"
#include "tools/test_cloud/router.h"

namespace qvsky::tools {

class StatisticsEndpoint : public Endpoint {
public:
    explicit StatisticsEndpoint(const PublishedBlocklist& blocklist) : blocklist_(blocklist) {}

    void AddRoutes(Router& router) override;
    void Reset() override;

private:
    Reply Handle(const Request& request);
    Reply Control(const Request& request, const std::vector<std::string>& arguments);

    const PublishedBlocklist& blocklist_;
    std::mutex mutex_;
    std::optional<std::string> reply_;
    uint32_t faultStatus_ = 0;
};

}  // namespace qvsky::tools
