// The status reply's value readers. Each failure names the member and why, after one prefix that
// names the reply, so a log line points at the member the cloud got wrong.
#include "service/cloud/status_reply.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "service/cloud/status_api.h"

namespace qvsky::service {
namespace {

using nlohmann::json;

constexpr char kReplyPrefix[] = "Status reply";

// Builds the message as the prefix, then " field ", then the key, then `ending`, so every ending
// passed in starts with a space.
[[noreturn]] void Refuse(const char* key, const char* ending) {
    throw std::runtime_error(std::string(kReplyPrefix) + " field " + key + ending);
}

// An absent key gives `fallback`, but a null value is refused as not boolean, unlike the integer
// readers below, which treat null as absent.
bool ReadReplyBool(const json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) Refuse(key, " must be boolean");
    return it->get<bool>();
}

int64_t ReadReplyInt64(const json& object, const char* key, int64_t fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    // The library keeps a non-negative integer as unsigned, so it takes this path; a value from
    // 2^63 up is refused rather than wrapped to a negative.
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            Refuse(key, " is outside the supported range");
        return static_cast<int64_t>(value);
    }
    // A float such as 1.5, a string or a boolean ends here; only a negative signed integer passes
    // on.
    if (!it->is_number_integer()) Refuse(key, " must be integer");
    return it->get<int64_t>();
}

uint32_t ReadReplyUInt32(const json& object, const char* key, uint32_t fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    // Any unsigned value above 4294967295 is refused, so the cast below cannot truncate.
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > std::numeric_limits<uint32_t>::max()) Refuse(key, " is outside the supported range");
        return static_cast<uint32_t>(value);
    }
    if (!it->is_number_integer()) Refuse(key, " must be integer");
    // A signed integer here is negative: the library keeps every non-negative one as unsigned.
    const int64_t value = it->get<int64_t>();
    if (value < 0) Refuse(key, " must be non-negative");
    if (value > int64_t{std::numeric_limits<uint32_t>::max()}) Refuse(key, " is outside the supported range");
    return static_cast<uint32_t>(value);
}

// An absent or null policy leaves `result` untouched, including `pausePolicyPresent`.
void ReadPausePolicy(const json& reply, CloudStatusResult& result) {
    using namespace status_api;
    const auto it = reply.find(kPausePolicyKey);
    if (it == reply.end() || it->is_null()) return;
    if (!it->is_object())
        throw std::runtime_error(std::string(kReplyPrefix) + " " + kPausePolicyKey + " field must be an object");
    const json& policy = *it;
    // A member the cloud leaves out takes these defaults: pausing allowed, at most 604800 seconds
    // (seven days), and indefinite pauses allowed.
    bool allowed = ReadReplyBool(policy, kUserPauseAllowedKey, true);
    uint32_t maximum = ReadReplyUInt32(policy, kMaxPauseSecondsKey, 604800);
    bool indefinite = ReadReplyBool(policy, kIndefinitePauseAllowedKey, true);
    // A disallowed pause overrides the other two members: {allowed: false, max: 3600, indefinite:
    // true} stores 0 and false.
    if (!allowed) {
        maximum = 0;
        indefinite = false;
    }
    // All three reads finish before any member is written, so a bad policy member throws with
    // these fields still unchanged.
    result.userPauseAllowed = allowed;
    result.maxPauseSeconds = maximum;
    result.indefinitePauseAllowed = indefinite;
    result.pausePolicyPresent = true;
    // A null deadline passes `contains` and reads as the fallback 0, so it is stored as present
    // with 0. The value -1 is kept, and -2 is refused.
    if (policy.contains(kPauseDeadlineKey)) {
        const int64_t deadline = ReadReplyInt64(policy, kPauseDeadlineKey, 0);
        if (deadline < -1) Refuse(kPauseDeadlineKey, " must be -1 or non-negative");
        result.cloudPauseDeadline = deadline;
        result.cloudPauseDeadlinePresent = true;
    }
}

}  // namespace

// The parse allows exceptions and does not ignore comments. The pause policy is stored first, so a
// bad acknowledgement throws after `result` already holds it.
void ReadStatusReply(const std::string& body, CloudStatusResult& result, const LogCallback& log) {
    const json reply = json::parse(body, nullptr, true, false);
    ReadPausePolicy(reply, result);
    const auto acknowledged = reply.find(status_api::kHealthAcknowledgedKey);
    // A reply without the acknowledgement is neither refused nor logged.
    if (acknowledged == reply.end()) return;
    if (!acknowledged->is_boolean())
        throw std::runtime_error(std::string(kReplyPrefix) + " health acknowledgement must be boolean");
    if (!acknowledged->get<bool>() && log) log("StatusClient: The cloud did not acknowledge the health report");
}

}  // namespace qvsky::service
