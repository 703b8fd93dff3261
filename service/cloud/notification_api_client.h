// The cloud client of the block-event enrichment: the readable details (address, host name, reason,
// country) of blocked hash pairs, from a record cache of 300 s or from one JSON POST for a batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock/clock.h"
#include "service/cloud/cloud_host.h"
#include "service/cloud/https_transport.h"
#include "service/common/notification_api_client.h"
#include "service/common/service_log.h"

namespace qvsky::service {

inline constexpr char16_t kNotificationPath[] = u"/v4/client/notification";
inline constexpr std::chrono::milliseconds kNotificationThrottle{50};
inline constexpr std::chrono::milliseconds kNotificationRecordLifetime{300'000};
inline constexpr size_t kNotificationCacheLimit = 10'000;
inline constexpr uint32_t kNotificationByteLimit = 4'194'304;
inline constexpr int32_t kNotificationTimeoutMs = 5'000;
inline constexpr size_t kNotificationBodyLogLimit = 500;
inline constexpr size_t kMaxNotificationAddressBytes = 45;
inline constexpr size_t kMaxNotificationHostnameBytes = 255;
inline constexpr size_t kMaxNotificationReasonBytes = 100;

// The JSON names of the request and the reply.
namespace notification_json {
inline constexpr char kItems[] = "hashes";
inline constexpr char kIdentity[] = "device";
inline constexpr char kClient[] = "client";
inline constexpr char kClientText[] = "qvsky-agent";
inline constexpr char kVersion[] = "version";
inline constexpr char kH1[] = "h1";
inline constexpr char kH2[] = "h2";
inline constexpr char kResults[] = "results";
inline constexpr char kState[] = "state";
inline constexpr char kFoundState[] = "found";
inline constexpr char kErrorState[] = "error";
inline constexpr char kMessage[] = "message";
inline constexpr char kKeySeparator[] = "_";
inline constexpr char kAddress[] = "address";
inline constexpr char kHostname[] = "hostname";
inline constexpr char kReason[] = "reason";
inline constexpr char kCountry[] = "country";
// A reply holding this member is itself the record of the first pair asked for.
inline constexpr char kSingleRecord[] = "address";
}  // namespace notification_json

// The transport's POST, replaceable in tests.
using HttpsPostFunction = std::function<bool(const HttpsRequestParameters& request, const std::string& body,
                                             uint32_t byteLimit, HttpResponse& response, std::string& errorText)>;

// Trims; empty is valid; otherwise two ASCII letters, upper-cased in place, other than "XX".
bool ValidateCountryCode(std::string& code);

class NotificationApiClient final : public INotificationApiClient {
public:
    // `host` is the cloud API host (the service's setting unless a test points elsewhere).
    NotificationApiClient(LogCallback log, VerboseLogCallback verboseLog, std::u16string host = CloudApiHost(),
                          platform::IClock& clock = platform::SystemClock(), HttpsPostFunction post = HttpsPost);

    bool LookupRecord(const std::string& key, BlockedItemDetails& out) override;
    bool ResolveNotifications(const std::string& credential, const std::string& identity,
                              const std::vector<_HASH_ENTRY>& pairs, BlockedItemDetailsMap& out) override;

    uint32_t RequestCount() const { return requestCount_.load(); }
    size_t CachedRecordCount() const;

    // Puts the record into the cache with the time now; above 10,000 records a tenth is evicted.
    void StoreRecord(const std::string& key, const BlockedItemDetails& record);

private:
    struct CachedRecord {
        BlockedItemDetails details;
        std::chrono::milliseconds storedAt;
    };

    // Reads the reply body into `out` and the cache; false when it has neither shape. Throws on a
    // body that is not JSON or a member of an unexpected type.
    bool ReadReply(const std::string& body, const std::vector<_HASH_ENTRY>& pairs, BlockedItemDetailsMap& out);
    void Log(const std::string& text);
    void Verbose(const std::string& text);

    std::unordered_map<std::string, CachedRecord> cache_;
    mutable std::shared_mutex cacheLock_;
    std::chrono::milliseconds lastRequest_;
    std::atomic<uint32_t> requestCount_{0};
    LogCallback log_;
    VerboseLogCallback verboseLog_;
    std::u16string host_;
    platform::IClock& clock_;
    HttpsPostFunction post_;
};

}  // namespace qvsky::service
