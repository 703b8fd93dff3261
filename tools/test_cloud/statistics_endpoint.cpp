// The statistics endpoint: the count of the published blocklist, or the reply or fault set.
#include "tools/test_cloud/statistics_endpoint.h"

#include "service/cloud/status_api.h"

namespace qvsky::tools {

namespace api = service::status_api;

void StatisticsEndpoint::AddRoutes(Router& router) {
    router.Add(api::kStatisticsPath, [this](const Request& request, const auto&) { return Handle(request); });
    router.Add(std::string(kControlPrefix) + "statistics/",
               [this](const Request& request, const auto& arguments) { return Control(request, arguments); });
}

void StatisticsEndpoint::Reset() {
    std::lock_guard lock(mutex_);
    reply_.reset();
    faultStatus_ = 0;
}

// The whole command runs under the lock. Unlike the other endpoints, the status fault takes no
// default: its status must be given.
Reply StatisticsEndpoint::Control(const Request& request, const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    if (arguments.size() == 1 && arguments[0] == "reply") {
        // The request body becomes the reply body as it stands, without a JSON check, until Reset.
        reply_ = request.body;
        return Reply::Text(200, "reply set");
    }
    // Clearing the fault leaves a set reply in place; only Reset drops both.
    if (arguments.size() == 2 && arguments[0] == "fault" && arguments[1] == "none") {
        faultStatus_ = 0;
        return Reply::Text(200, "fault cleared");
    }
    if (arguments.size() == 3 && arguments[0] == "fault" && arguments[1] == "status") {
        faultStatus_ = static_cast<uint32_t>(ParseNumber(arguments[2]));
        return Reply::Text(200, "fault set");
    }
    return Reply::Text(404, "unknown statistics control");
}

Reply StatisticsEndpoint::Handle(const Request& request) {
    if (request.method != "GET") return Reply::Text(405, "GET only");
    // The user agent must begin with "QVSkyAPI/", with anything after it, and accept must be
    // exactly "application/json".
    if (request.Header("user-agent").rfind("QVSkyAPI/", 0) != 0 || request.Header("accept") != "application/json")
        return Reply::Text(400, "user agent and accept expected");
    std::lock_guard lock(mutex_);
    // A 304 carries no body.
    if (faultStatus_ == 304) return Reply::Text(304, "");
    // A fault status takes precedence over a set reply, and a set reply over the counted one.
    if (faultStatus_ != 0) return Reply::Text(faultStatus_, "statistics fault " + std::to_string(faultStatus_));
    if (reply_) return Reply::Json(200, *reply_);
    // The default body is a one-member object holding the newest version's entry count: 3
    // addresses and 2 names give 5.
    return Reply::Json(
        200, "{\"" + std::string(api::kKnownThreatCountKey) + "\":" + std::to_string(blocklist_.EntryCount()) + "}");
}

}  // namespace qvsky::tools
