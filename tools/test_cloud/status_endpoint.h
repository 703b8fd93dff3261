// "/v4/client/status": checks the status form (content type, headers, credential, a 64-hex
// identity, version and os, the health report parsed back with all its members when it is sent)
// and answers the configured JSON reply. Control paths under "/test/control/status/": "reply" (the
// POST body becomes the reply body, served as it stands), "fault/status/N" (the reply with status
// N; a 3xx without a Location header), "fault/stall/MS" (the connection closed after MS without a
// reply), "fault/none", "last-form" (the fields of the last request, one "name=value" line each),
// "last-health" (the health report of the last request as the test cloud read it back, empty when
// it had none).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tools/test_cloud/router.h"

namespace qvsky::tools {

class StatusEndpoint : public Endpoint {
public:
    // `defaultReply`: the reply body of a fresh start (the command line's pause policy and deadline).
    StatusEndpoint(std::string credential, std::string defaultReply)
        : credential_(std::move(credential)), defaultReply_(std::move(defaultReply)), reply_(defaultReply_) {}

    void AddRoutes(Router& router) override;
    void Reset() override;

    // {"health_accepted":true}, with a pause policy object when `policy` is given ("ALLOWED,MAX,INDEFINITE"
    // as in "true,3600,false") and its deadline member when `deadline` is not empty.
    static std::string BuildReply(const std::string& policy, const std::string& deadline);

private:
    Reply Handle(const Request& request);
    Reply Control(const Request& request, const std::vector<std::string>& arguments);

    const std::string credential_;
    const std::string defaultReply_;
    std::mutex mutex_;
    std::string reply_;
    uint32_t faultStatus_ = 0;
    uint32_t stallMs_ = 0;
    std::map<std::string, std::string> lastForm_;
    std::string lastHealth_;
};

}  // namespace qvsky::tools
