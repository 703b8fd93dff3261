// The notification endpoint: checks the headers and the body's shape, then answers each pair from the
// published items, or with the fault the tests set.
#include "tools/test_cloud/notification_endpoint.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "service/cloud/notification_api_client.h"

namespace qvsky::tools {
namespace {

using Json = nlohmann::json;
namespace nj = service::notification_json;

// Only a JSON string of plain decimal digits counts. A JSON number, an empty string, a sign,
// trailing text or a value beyond 64 bits gives nothing.
std::optional<uint64_t> ParseUnsigned(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// contains is checked first, so the lookup runs only on a member that exists.
bool IsString(const Json& object, const char* name) { return object.contains(name) && object[name].is_string(); }

// The pairs of a well-formed request body, in order; nothing for any other body.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> ReadPairs(const std::string& body) {
    // Parsing runs with exceptions off. Bad JSON yields a discarded value, which is not an object
    // and so fails the check below.
    const Json request = Json::parse(body, nullptr, false);
    // The body needs exactly four members: a non-empty identity string, client and version strings
    // of any content, and an items array. Any extra member rejects the body.
    if (!request.is_object() || request.size() != 4 || !IsString(request, nj::kIdentity) ||
        request[nj::kIdentity].get_ref<const std::string&>().empty() || !IsString(request, nj::kClient) ||
        !IsString(request, nj::kVersion) || !request.contains(nj::kItems) || !request[nj::kItems].is_array()) {
        return std::nullopt;
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const Json& item : request[nj::kItems]) {
        // Each item must be an object with exactly the two hash members.
        if (!item.is_object() || item.size() != 2 || !item.contains(nj::kH1) || !item.contains(nj::kH2))
            return std::nullopt;
        const auto h1 = ParseUnsigned(item[nj::kH1]);
        const auto h2 = ParseUnsigned(item[nj::kH2]);
        if (!h1 || !h2) return std::nullopt;
        pairs.emplace_back(*h1, *h2);
    }
    // An empty items array counts as malformed, so every accepted body has a first pair.
    if (pairs.empty()) return std::nullopt;
    return pairs;
}

// Holds only a found item's details; callers add the state and the hashes where they want them.
Json FoundRecord(const ListedItem& item) {
    return Json{{nj::kAddress, item.address},
                {nj::kHostname, item.hostname},
                {nj::kReason, kListedReason},
                {nj::kCountry, item.country}};
}

}  // namespace

void NotificationEndpoint::AddRoutes(Router& router) {
    router.Add("/v4/client/notification", [this](const Request& request, const auto&) { return Handle(request); });
    router.Add(std::string(kControlPrefix) + "notification/",
               [this](const Request&, const std::vector<std::string>& arguments) { return Control(arguments); });
}

// pairs_ goes back to 0, so the "pairs" control counts only requests after this reset.
void NotificationEndpoint::Reset() {
    std::lock_guard lock(mutex_);
    fault_ = NotificationFault::None;
    faultStatus_ = 0;
    faultStallMs_ = 0;
    pairs_ = 0;
}

Reply NotificationEndpoint::Control(const std::vector<std::string>& arguments) {
    // A missing argument reads as 0; a non-decimal one makes ParseNumber throw.
    const auto number = [&](size_t index) -> uint32_t {
        return index < arguments.size() ? static_cast<uint32_t>(ParseNumber(arguments[index])) : 0;
    };
    if (arguments.size() == 1 && arguments[0] == "pairs") {
        std::lock_guard lock(mutex_);
        return Reply::Text(200, std::to_string(pairs_));
    }
    if (arguments.size() >= 2 && arguments[0] == "fault") {
        static const std::map<std::string, NotificationFault> kFaults{{"none", NotificationFault::None},
                                                                      {"status", NotificationFault::Status},
                                                                      {"single", NotificationFault::Single},
                                                                      {"not-json", NotificationFault::NotJson},
                                                                      {"bad-elements", NotificationFault::BadElements},
                                                                      {"stall", NotificationFault::Stall}};
        const auto it = kFaults.find(arguments[1]);
        if (it == kFaults.end()) return Reply::Text(400, "unknown fault");
        std::lock_guard lock(mutex_);
        fault_ = it->second;
        faultStatus_ = number(2);
        faultStallMs_ = number(3);
        return Reply::Text(200, "fault set");
    }
    return Reply::Text(404, "unknown notification control");
}

Reply NotificationEndpoint::Handle(const Request& request) {
    if (request.method != "POST") return Reply::Text(405, "POST only");
    // The authorization header must equal the credential exactly. Both header checks come before
    // the body is parsed.
    if (request.Header("authorization") != credential_) return Reply::Text(401, "unknown credential");
    if (Lower(request.Header("content-type")) != "application/json") return Reply::Text(400, "JSON expected");
    const auto pairs = ReadPairs(request.body);
    // A malformed body is rejected before the lock, so its pairs are not counted.
    if (!pairs) return Reply::Text(400, "malformed request");

    std::lock_guard lock(mutex_);
    // Pairs are counted even when a fault shapes the reply: two requests of three pairs each make
    // "pairs" answer 6.
    pairs_ += pairs->size();
    // A copy of the newest items, taken under the blocklist's own lock.
    const ListedItems items = blocklist_.Items();
    switch (fault_) {
        case NotificationFault::NotJson:
            return Reply::Text(200, "this is no JSON");
        case NotificationFault::Stall: {
            Reply reply;
            reply.stallBeforeMs = faultStallMs_;
            reply.closeWithoutReply = true;
            return reply;
        }
        case NotificationFault::Single: {
            // ReadPairs never returns an empty list, so a first pair exists. Unlike the ordinary
            // elements, this record carries no hashes and no found state.
            const auto found = items.find(pairs->front());
            Json record = found == items.end() ? Json{{nj::kState, "not_found"}} : FoundRecord(found->second);
            return Reply::Json(200, record.dump());
        }
        default:
            break;
    }

    Json results = Json::array();
    // Malformed elements come before the ordinary ones: a bare string, a numeric state, and a
    // found state whose h1 is a number rather than a string.
    if (fault_ == NotificationFault::BadElements) {
        results.push_back("not an object");
        results.push_back(Json{{nj::kState, 7}});
        results.push_back(Json{{nj::kState, nj::kFoundState}, {nj::kH1, 1}, {nj::kH2, "2"}});
    }
    // One element per pair in request order, duplicates included, each echoing its hashes as
    // decimal strings.
    for (const auto& [h1, h2] : *pairs) {
        const auto found = items.find({h1, h2});
        Json element = found == items.end() ? Json{{nj::kState, "not_found"}} : FoundRecord(found->second);
        // Only a hit gets the found state; a miss keeps not_found and carries no details.
        if (found != items.end()) element[nj::kState] = nj::kFoundState;
        element[nj::kH1] = std::to_string(h1);
        element[nj::kH2] = std::to_string(h2);
        results.push_back(std::move(element));
    }
    // These come after the ordinary elements: a well-formed found record for a pair the client
    // never asked for, and an error element.
    if (fault_ == NotificationFault::BadElements) {
        results.push_back(Json{{nj::kState, nj::kFoundState},
                               {nj::kH1, "5"},
                               {nj::kH2, "6"},
                               {nj::kAddress, "a"},
                               {nj::kHostname, "h"},
                               {nj::kReason, "r"},
                               {nj::kCountry, "XX"}});
        results.push_back(Json{{nj::kState, nj::kErrorState}, {nj::kMessage, "a test error"}});
    }
    // The Status fault changes only the code; the body stays the ordinary results. With no status
    // given, the code is 0.
    const uint32_t status = fault_ == NotificationFault::Status ? faultStatus_ : 200;
    return Reply::Json(status, Json{{nj::kResults, std::move(results)}}.dump());
}

}  // namespace qvsky::tools
