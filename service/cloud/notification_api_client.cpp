/*
 * Resolves hash pairs into blocked-item details through the cloud's notification endpoint and
 * caches each accepted record by its key. ResolveNotifications checks the throttle, the
 * credential, the identity and the stop state, then posts a compact JSON body through the injected
 * post function. A 200 reply goes to ReadReply, which sends each record through
 * ParseNotificationRecord into both the output map and StoreRecord. The cache is guarded by a
 * reader/writer lock, so LookupRecord reads in parallel and takes the write lock only to drop an
 * expired entry. When the cache grows past its limit, StoreRecord evicts aged entries and random
 * ones.
 */
#include "service/cloud/notification_api_client.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "contract/ascii_whitespace.h"
#include "contract/block_fields.h"
#include "service/cloud/https_request_registry.h"
#include "service/common/program_version.h"

namespace qvsky::service {
namespace {

using Json = nlohmann::json;
namespace nj = notification_json;

// One engine per thread, seeded once from random_device, used only for the eviction draws.
std::mt19937& EvictionEngine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

bool IsString(const Json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() && member->is_string();
}

// Each pair's two hashes are sent as decimal strings. The top-level keys come out sorted by
// nlohmann's ordered object storage, not in the order written here.
std::string BuildRequestBody(const std::string& identity, const std::vector<_HASH_ENTRY>& pairs) {
    Json items = Json::array();
    for (const _HASH_ENTRY& pair : pairs) {
        items.push_back(Json{{nj::kH1, std::to_string(pair.h1)}, {nj::kH2, std::to_string(pair.h2)}});
    }
    // nlohmann's object keeps its members in ascending byte order of the keys; dump() is compact.
    const Json body{{nj::kItems, std::move(items)},
                    {nj::kIdentity, identity},
                    {nj::kClient, nj::kClientText},
                    {nj::kVersion, ProgramVersion()}};
    return body.dump();
}

std::string BodyForLog(const std::string& body) {
    // Keeps log lines bounded. A longer body is cut to the limit and marked as cut.
    if (body.size() <= kNotificationBodyLogLimit) return body;
    return body.substr(0, kNotificationBodyLogLimit) + "...(cut)";
}

}  // namespace

// The code is replaced only when it normalizes; on failure the caller's text is left as it was.
bool ValidateCountryCode(std::string& code) {
    std::optional<std::string> normalized = agent_contract::NormalizeCountryCode(code);
    if (!normalized) return false;
    code = std::move(*normalized);
    return true;
}

// Starts lastRequest_ two throttle windows in the past, so the first ResolveNotifications call is
// never throttled.
NotificationApiClient::NotificationApiClient(LogCallback log, VerboseLogCallback verboseLog, std::u16string host,
                                             platform::IClock& clock, HttpsPostFunction post)
    : lastRequest_(clock.Monotonic() - 2 * kNotificationThrottle),
      log_(std::move(log)),
      verboseLog_(std::move(verboseLog)),
      host_(std::move(host)),
      clock_(clock),
      post_(std::move(post)) {}

size_t NotificationApiClient::CachedRecordCount() const {
    const std::shared_lock lock(cacheLock_);
    return cache_.size();
}

bool NotificationApiClient::LookupRecord(const std::string& key, BlockedItemDetails& out) {
    const std::chrono::milliseconds now = clock_.Monotonic();
    {
        const std::shared_lock lock(cacheLock_);
        const auto found = cache_.find(key);
        if (found == cache_.end()) return false;
        // A record counts as fresh strictly before its lifetime ends. At exactly the lifetime it
        // is treated as expired and removed below.
        if (now - found->second.storedAt < kNotificationRecordLifetime) {
            out = found->second.details;
            return true;
        }
    }
    // Another thread may have stored the key again between the two locks: remove it only when it is
    // still the old record.
    const std::unique_lock lock(cacheLock_);
    const auto found = cache_.find(key);
    if (found != cache_.end() && now - found->second.storedAt >= kNotificationRecordLifetime) cache_.erase(found);
    return false;
}

void NotificationApiClient::StoreRecord(const std::string& key, const BlockedItemDetails& record) {
    const std::unique_lock lock(cacheLock_);
    const std::chrono::milliseconds now = clock_.Monotonic();
    cache_.insert_or_assign(key, CachedRecord{record, now});
    if (cache_.size() <= kNotificationCacheLimit) return;

    // Removes up to a tenth of the entries, and at least one. With 1001 entries that means at most
    // 100 removals. Aged entries always go, while others go on a draw of 0 to 9 out of 100, about
    // one in ten. The pass ends at the target or at the end of the cache, so fewer may be removed.
    const size_t target = std::max<size_t>(1, cache_.size() / 10);
    std::uniform_int_distribution<int> draw(0, 99);
    size_t removed = 0;
    for (auto entry = cache_.begin(); entry != cache_.end() && removed < target;) {
        const bool aged = now - entry->second.storedAt >= kNotificationRecordLifetime;
        if (aged || draw(EvictionEngine()) <= 9) {
            entry = cache_.erase(entry);
            ++removed;
        } else {
            ++entry;
        }
    }
}

bool NotificationApiClient::ResolveNotifications(const std::string& credential, const std::string& identity,
                                                 const std::vector<_HASH_ENTRY>& pairs, BlockedItemDetailsMap& out) {
    // The output is cleared first, so a false result never leaves entries from an earlier call.
    out.clear();
    const std::string trimmedCredential = TrimAsciiWhitespace(credential);
    const std::string trimmedIdentity = TrimAsciiWhitespace(identity);
    // An empty request is a success with nothing to resolve, and it neither starts nor checks the
    // throttle window.
    if (pairs.empty()) return true;

    const std::chrono::milliseconds now = clock_.Monotonic();
    const std::chrono::milliseconds elapsed = now - lastRequest_;
    if (elapsed < kNotificationThrottle) {
        Log("NotificationApiClient: throttled, " + std::to_string(elapsed.count()) + " ms since the last request");
        return false;
    }
    // The window restarts before the credential and stop checks. A call refused for a missing
    // credential or for the stop still throttles the next call.
    lastRequest_ = now;

    if (trimmedCredential.empty() || trimmedIdentity.empty()) {
        Log("NotificationApiClient: no client credential or computer identity; no request");
        return false;
    }
    if (HttpRequestsStopping()) {
        Log("NotificationApiClient: the service stops; no request");
        return false;
    }

    // Numbers count only requests that reach the post, and every hundredth successful one is
    // logged.
    const uint32_t requestNumber = requestCount_.fetch_add(1) + 1;
    Verbose("NotificationApiClient: resolving " + std::to_string(pairs.size()) + " hash pairs");
    const HttpHeaderList headers = {{"User-Agent", ProgramUserAgent()},
                                    {"Authorization", trimmedCredential},
                                    {"Content-Type", "application/json"},
                                    {"Accept", "application/json"}};
    const std::string body = BuildRequestBody(trimmedIdentity, pairs);
    Verbose("NotificationApiClient: POST /v4/client/notification");
    Verbose("NotificationApiClient: request body of " + std::to_string(body.size()) +
            " bytes for /v4/client/notification");

    const HttpsRequestParameters request{
        .host = host_,
        .port = kCloudPort,
        .path = kNotificationPath,
        .headers = headers,
        .timeouts = {kNotificationTimeoutMs, kNotificationTimeoutMs, kNotificationTimeoutMs, kNotificationTimeoutMs}};
    HttpResponse response;
    std::string error;
    // A transport failure and a non-200 status are both logged and give false. Any records already
    // cached stay.
    if (!post_(request, body, kNotificationByteLimit, response, error)) {
        Log("NotificationApiClient: the request failed: " + error);
        return false;
    }
    if (response.statusCode != 200) {
        Log("NotificationApiClient: the cloud answered with status " + std::to_string(response.statusCode));
        return false;
    }

    // Json::parse here is allowed to throw, so malformed JSON and type errors reach the catch. The
    // catch logs the cut reply.
    try {
        if (!ReadReply(response.body, pairs, out)) {
            Log("NotificationApiClient: the reply has neither results nor a record");
            return false;
        }
        if (requestNumber % 100 == 0) Log("NotificationApiClient: " + std::to_string(requestNumber) + " requests sent");
        return true;
    } catch (const std::exception& e) {
        Log(std::string("NotificationApiClient: reading the reply failed: ") + e.what());
        Log("NotificationApiClient: the reply was: " + BodyForLog(response.body));
        return false;
    }
}

namespace {

// One record object of a reply into `out` and the client's cache; false when it was dropped.
bool ParseNotificationRecord(NotificationApiClient& client, const LogCallback& log, const std::string& key,
                             const Json& record, BlockedItemDetailsMap& out) {
    // Logs the reason with the key and gives false, so a bad record is skipped without failing the
    // whole reply.
    const auto drop = [&](const std::string& why) {
        if (log) log("NotificationApiClient: record " + key + " dropped: " + why);
        return false;
    };
    if (!IsString(record, nj::kAddress) || !IsString(record, nj::kHostname) || !IsString(record, nj::kReason)) {
        return drop("address, host name or reason missing");
    }
    BlockedItemDetails details;
    details.address = record[nj::kAddress].get<std::string>();
    details.hostname = record[nj::kHostname].get<std::string>();
    details.reason = record[nj::kReason].get<std::string>();
    if (details.address.size() > kMaxNotificationAddressBytes ||
        details.hostname.size() > kMaxNotificationHostnameBytes ||
        details.reason.size() > kMaxNotificationReasonBytes) {
        return drop("a text is too long");
    }
    if (!IsString(record, nj::kCountry)) return drop("no country");
    details.countryCode = record[nj::kCountry].get<std::string>();
    // The country code is normalized in place. Only a record with all fields valid enters the
    // output and the cache.
    if (!ValidateCountryCode(details.countryCode)) return drop("invalid country");
    out.insert_or_assign(key, details);
    client.StoreRecord(key, details);
    return true;
}

}  // namespace

// A results array takes precedence and counts as an answer even when empty or when every element
// is skipped. Only when it is absent does a single-record reply apply. Otherwise the reply is
// rejected.
bool NotificationApiClient::ReadReply(const std::string& body, const std::vector<_HASH_ENTRY>& pairs,
                                      BlockedItemDetailsMap& out) {
    const Json reply = Json::parse(body, nullptr, true, false);
    if (!reply.is_object()) return false;
    const auto results = reply.find(nj::kResults);
    if (results != reply.end() && results->is_array()) {
        for (const Json& element : *results) {
            if (!element.is_object() || !IsString(element, nj::kState)) continue;
            const std::string& state = element[nj::kState].get_ref<const std::string&>();
            if (state == nj::kFoundState) {
                if (!IsString(element, nj::kH1) || !IsString(element, nj::kH2)) {
                    Log("NotificationApiClient: a found element without its two hashes was skipped");
                    continue;
                }
                const std::string key =
                    element[nj::kH1].get<std::string>() + nj::kKeySeparator + element[nj::kH2].get<std::string>();
                ParseNotificationRecord(*this, log_, key, element, out);
            } else if (state == nj::kErrorState && IsString(element, nj::kMessage)) {
                Log("NotificationApiClient: the cloud reports: " + element[nj::kMessage].get<std::string>());
            }
        }
        return true;
    }
    if (reply.contains(nj::kSingleRecord)) {
        // A single record is keyed by the first requested pair. ResolveNotifications returns
        // before any request when pairs is empty, so front() always has an element there.
        ParseNotificationRecord(*this, log_, FormatHashPairKey(pairs.front().h1, pairs.front().h2), reply, out);
        return true;
    }
    return false;
}

void NotificationApiClient::Log(const std::string& text) {
    if (log_) log_(text);
}

void NotificationApiClient::Verbose(const std::string& text) {
    if (verboseLog_) verboseLog_(text);
}

}  // namespace qvsky::service
