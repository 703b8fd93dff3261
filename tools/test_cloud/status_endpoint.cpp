// The status endpoint: the form checks a real cloud would make, the health report read back member
// by member, and the reply or fault the tests set.
#include "tools/test_cloud/status_endpoint.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "service/cloud/status_api.h"

namespace qvsky::tools {
namespace {

using nlohmann::json;
namespace api = service::status_api;

// True only for exactly 64 characters that are all hex digits in either case; a 63- or
// 65-character text fails on its length before any character is looked at.
bool IsHexIdentity(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The health report with every member of its type; throws std::runtime_error naming the first
// member that is missing or of another type.
json ReadHealth(const std::string& text) {
    // json::parse throws on text that is not JSON at all; Handle catches that like the runtime
    // errors below and answers 400 with the message.
    const json health = json::parse(text);
    // Twelve is the sum of the members checked below (six integers, four strings, one boolean and
    // the notifier object), so an extra member fails here even when every expected one is present.
    if (!health.is_object() || health.size() != 12) throw std::runtime_error("health: twelve members expected");
    // `is` points to one of json's type tests, so one helper checks both presence and type for
    // each member and names the first that fails.
    const auto expect = [](const json& object, const char* key, bool (json::*is)() const noexcept) {
        if (!object.contains(key) || !(object.at(key).*is)())
            throw std::runtime_error(std::string("health: member ") + key + " missing or of another type");
    };
    for (const char* key : {"schema", "captured_at", "last_policy_sync_at", "last_successful_policy_sync_at",
                            "last_update_check_at", "last_successful_update_check_at"})
        expect(health, key, &json::is_number_integer);
    for (const char* key : {"protection", "policy_sync", "update", "available_update_version"})
        expect(health, key, &json::is_string);
    expect(health, "enforcement_available", &json::is_boolean);
    expect(health, "notifier", &json::is_object);
    const json& notifier = health.at("notifier");
    if (notifier.size() != 3) throw std::runtime_error("health: notifier of three members expected");
    // is_number_unsigned holds only for integers parsed as non-negative, so a session count of -1
    // fails here while last_error may be negative.
    expect(notifier, "logged_on_sessions", &json::is_number_unsigned);
    expect(notifier, "running_sessions", &json::is_number_unsigned);
    expect(notifier, "last_error", &json::is_number_integer);
    // Checked after the types, so a schema that is a string reports a type error, and a report
    // with all members but schema 2 fails here.
    if (health.at("schema") != 1) throw std::runtime_error("health: schema 1 expected");
    return health;
}

}  // namespace

std::string StatusEndpoint::BuildReply(const std::string& policy, const std::string& deadline) {
    json reply{{api::kHealthAcknowledgedKey, true}};
    // With "true,3600,false" the values are "true", "3600" and "false": pause allowed, at most
    // 3600 seconds, no indefinite pause. Any text other than exactly "true" counts as false,
    // "True" included.
    if (!policy.empty()) {
        std::vector<std::string> values;
        std::stringstream stream(policy);
        for (std::string value; std::getline(stream, value, ',');) values.push_back(value);
        // A trailing comma, as in "true,3600,", yields only two values because getline produces no
        // empty last field, so it is refused here.
        if (values.size() != 3) throw std::invalid_argument("pause policy: ALLOWED,MAX,INDEFINITE expected");
        json object{{api::kUserPauseAllowedKey, values[0] == "true"},
                    {api::kMaxPauseSecondsKey, ParseNumber(values[1])},
                    {api::kIndefinitePauseAllowedKey, values[2] == "true"}};
        if (!deadline.empty()) object[api::kPauseDeadlineKey] = ParseNumber(deadline);
        reply[api::kPausePolicyKey] = object;
    } else if (!deadline.empty()) {
        // With a deadline but no policy, the pause policy object carries the deadline alone.
        reply[api::kPausePolicyKey] = json{{api::kPauseDeadlineKey, ParseNumber(deadline)}};
    }
    return reply.dump();
}

void StatusEndpoint::AddRoutes(Router& router) {
    router.Add(api::kStatusPath, [this](const Request& request, const auto&) { return Handle(request); });
    router.Add(std::string(kControlPrefix) + "status/",
               [this](const Request& request, const auto& arguments) { return Control(request, arguments); });
}

// Goes back to the start-up reply rather than an empty body, and clears both faults and the record
// of the last request.
void StatusEndpoint::Reset() {
    std::lock_guard lock(mutex_);
    reply_ = defaultReply_;
    faultStatus_ = 0;
    stallMs_ = 0;
    lastForm_.clear();
    lastHealth_.clear();
}

// The first argument picks the action and the size checks pin its exact shape, so "fault/status"
// without a number or "reply/x" falls through to the 404 at the end.
Reply StatusEndpoint::Control(const Request& request, const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    const std::string what = arguments.empty() ? "" : arguments[0];
    if (what == "reply" && arguments.size() == 1) {
        reply_ = request.body;
        return Reply::Text(200, "reply set");
    }
    // Clears both fault kinds but keeps a reply set through "reply".
    if (what == "fault" && arguments.size() == 2 && arguments[1] == "none") {
        faultStatus_ = 0;
        stallMs_ = 0;
        return Reply::Text(200, "fault cleared");
    }
    if (what == "fault" && arguments.size() == 3 && arguments[1] == "status") {
        faultStatus_ = static_cast<uint32_t>(ParseNumber(arguments[2]));
        return Reply::Text(200, "fault set");
    }
    if (what == "fault" && arguments.size() == 3 && arguments[1] == "stall") {
        stallMs_ = static_cast<uint32_t>(ParseNumber(arguments[2]));
        return Reply::Text(200, "fault set");
    }
    // Lines come in field-name order because lastForm_ is a std::map; the body is empty when no
    // request has reached the form stage since the last reset.
    if (what == "last-form" && arguments.size() == 1) {
        std::string body;
        for (const auto& [name, value] : lastForm_) body += name + "=" + value + "\n";
        return Reply::Text(200, body);
    }
    // lastHealth_ is empty when the last request had no health field or its report failed
    // ReadHealth.
    if (what == "last-health" && arguments.size() == 1) return Reply::Json(200, lastHealth_);
    return Reply::Text(404, "unknown status control");
}

// Method and headers are checked before the lock and before anything is recorded, so a request
// refused there leaves last-form and last-health as they were.
Reply StatusEndpoint::Handle(const Request& request) {
    if (request.method != "POST") return Reply::Text(405, "POST only");
    if (Lower(request.Header("content-type")) != "application/x-www-form-urlencoded")
        return Reply::Text(400, "form expected");
    if (request.Header("user-agent").rfind("QVSkyAPI/", 0) != 0 || request.Header("accept") != "application/json")
        return Reply::Text(400, "user agent and accept expected");
    const auto form = ParseForm(request.body);
    std::lock_guard lock(mutex_);
    // The form is recorded before the credential and field checks, so a test can read back what a
    // refused request sent.
    lastForm_ = form;
    lastHealth_.clear();
    const auto field = [&](const char* name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    if (field(api::kCredentialField) != credential_) return Reply::Text(401, "unknown credential");
    if (!IsHexIdentity(field(api::kIdentityField)) || field(api::kFormatField) != api::kFormatJson ||
        field("version").empty() || field("os").empty())
        return Reply::Text(400, "missing or malformed form field");
    // The health report is optional; when sent it must pass ReadHealth, or the whole request gets
    // 400 with the member at fault.
    if (form.count(api::kHealthField)) {
        try {
            lastHealth_ = ReadHealth(field(api::kHealthField)).dump();
        } catch (const std::exception& e) {
            return Reply::Text(400, e.what());
        }
    }
    // The stall comes after every check, so a malformed request is still refused at once; Serve
    // waits stallMs_ and then closes without writing anything.
    if (stallMs_ > 0) {
        Reply reply;
        reply.stallBeforeMs = stallMs_;
        reply.closeWithoutReply = true;
        return reply;
    }
    // A fault status still carries the configured reply body; 0 means no fault and gives 200.
    return Reply::Json(faultStatus_ != 0 ? faultStatus_ : 200, reply_);
}

}  // namespace qvsky::tools
