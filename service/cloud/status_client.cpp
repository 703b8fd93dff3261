// The status exchange: the form, the headers, up to three attempts, and the reading of the reply.
#include "service/cloud/status_client.h"

#include <stdexcept>

#include "contract/ascii_whitespace.h"
#include "service/cloud/https_transport.h"
#include "service/cloud/retry_wait.h"
#include "service/cloud/status_api.h"
#include "service/cloud/status_reply.h"
#include "service/common/settings/client_description.h"

namespace qvsky::service {
namespace {

// A result is reused for 30 s, measured from when it was stored, which is after the exchange and
// its pauses.
constexpr std::chrono::milliseconds kCacheWindow(30000);
// Every timeout of a status POST is 5 s, and 0x100000 (1048576) is the byte limit handed to
// HttpsPost.
constexpr HttpTimeouts kStatusTimeouts{5000, 5000, 5000, 5000};
constexpr uint32_t kStatusByteLimit = 0x100000;
// Outcome 1 means the reply was read; outcome 6 means the exchange failed.
constexpr uint32_t kOutcomeRead = 1;
constexpr uint32_t kOutcomeFailed = 6;
constexpr char kLabel[] = "Status";

// Every other field keeps its default, so a failure never carries part of a reply.
CloudStatusResult Failed(const std::string& errorText) {
    CloudStatusResult result;
    result.outcome = kOutcomeFailed;
    result.errorText = errorText;
    return result;
}

}  // namespace

StatusClient::StatusClient(LogCallback log, VerboseLogCallback verbose, ClientHealthReportProvider healthReport,
                           std::u16string host, std::string version, platform::IClock& clock)
    : log_(std::move(log)),
      verbose_(std::move(verbose)),
      healthReport_(std::move(healthReport)),
      host_(std::move(host)),
      version_(std::move(version)),
      clock_(clock) {
    if (!healthReport_) throw std::invalid_argument("StatusClient needs a client health report provider");
}

CloudStatusResult StatusClient::QueryStatus(const std::string& credential, const std::string& identity) {
    const auto now = clock_.Monotonic();
    // The trimmed credential is both the cache key and the value sent, so "  x\r\n" and "x" share
    // a result; the identity is compared exactly as given.
    const std::string trimmed = TrimAsciiWhitespace(credential);
    {
        std::lock_guard lock(cacheMutex_);
        if (cacheValid_ && cachedCredential_ == trimmed && cachedIdentity_ == identity &&
            now - cachedAt_ < kCacheWindow)
            return cachedResult_;
    }
    // Sent outside the lock, so concurrent stale queries may each send a request, and the last one
    // to store wins the single cache slot.
    CloudStatusResult result = SendStatusRequest(status_api::kCredentialField, trimmed, identity);
    StoreCachedResult(trimmed, identity, result);
    return result;
}

void StatusClient::ResetCache() {
    std::lock_guard lock(cacheMutex_);
    cacheValid_ = false;
    cachedCredential_.clear();
    cachedIdentity_.clear();
}

void StatusClient::StoreCachedResult(const std::string& credential, const std::string& identity,
                                     const CloudStatusResult& result) {
    // A credential that trims to empty is never cached, so every such query goes to the cloud.
    if (credential.empty()) return;
    // Read after the exchange, so a failing query's 3 s of pauses do not shorten its 30 s window.
    const auto storedAt = clock_.Monotonic();
    std::lock_guard lock(cacheMutex_);
    cachedCredential_ = credential;
    cachedIdentity_ = identity;
    cachedResult_ = result;
    cachedAt_ = storedAt;
    cacheValid_ = true;
}

CloudStatusResult StatusClient::SendStatusRequest(const std::string& leadingField, const std::string& credential,
                                                  const std::string& identity) {
    using namespace status_api;
    if (log_) log_("StatusClient: Sending the status request");
    // Field order: the leading field (the credential), the identity, the format, and the client
    // description from BuildClientQueryString, with health added last.
    std::string body = leadingField + "=" + PercentEncode(credential) + "&" + kIdentityField + "=" +
                       PercentEncode(identity) + "&" + kFormatField + "=" + kFormatJson +
                       BuildClientQueryString(version_);
    try {
        // If the provider or the JSON conversion throws, the form is still sent, only without the
        // health field.
        const std::string health = PercentEncode(ClientHealthReportToJson(healthReport_()));
        body += std::string("&") + kHealthField + "=" + health;
    } catch (const std::exception& e) {
        if (log_) log_(std::string("StatusClient: Sending the status without the health report: ") + e.what());
    }
    return PostStatusForm(kStatusPath, body, kLabel);
}

CloudStatusResult StatusClient::PostStatusForm(const std::string& path, const std::string& body,
                                               const std::string& label) {
    CloudStatusResult result;
    if (verbose_) verbose_("StatusClient: " + label + ": posting the form");
    try {
        // The tests see one exchange on success and three on failure; result holds whatever the
        // last attempt left in it.
        const bool read =
            RetryRequest([&](int) { return ExchangeStatusOnce(path, body, label, result); }, RetryWaitOn(clock_));
        // The stop's cancel refuses every attempt before it starts: that is no response either.
        if (!read && result.outcome == 0) result = Failed(FormatNetworkError(false, 0));
    } catch (const std::exception& e) {
        if (log_) log_("StatusClient: " + label + ": the status exchange failed: " + e.what());
        result = Failed(FormatExceptionError(e.what()));
    }
    return result;
}

bool StatusClient::ExchangeStatusOnce(const std::string& path, const std::string& body, const std::string& label,
                                      CloudStatusResult& result) {
    // Cleared on each attempt, so no field read by an earlier attempt survives into this one.
    result = CloudStatusResult{};
    const HttpsRequestParameters request{.host = host_,
                                         .port = kCloudPort,
                                         .path = Utf8ToWide(path),
                                         .headers = {{"User-Agent", "QVSkyAPI/" + version_},
                                                     {"Content-Type", "application/x-www-form-urlencoded"},
                                                     {"Accept", "application/json"}},
                                         .timeouts = kStatusTimeouts};
    HttpResponse response;
    std::string error;
    if (!HttpsPost(request, body, kStatusByteLimit, response, error)) {
        if (log_) log_("StatusClient: " + label + ": no reply: " + error);
        result = Failed(FormatNetworkError(false, 0));
        return false;
    }
    // Both 2xx and 3xx replies are read, so a 302 body is parsed just like a 200 one.
    if (response.statusCode < 200 || response.statusCode > 399) {
        if (log_)
            log_("StatusClient: " + label + ": the cloud answered HTTP status " + std::to_string(response.statusCode));
        result = Failed(FormatNetworkError(true, static_cast<int>(response.statusCode)));
        return false;
    }
    try {
        // ReadStatusReply may have filled some fields before throwing; Failed replaces them all
        // with defaults.
        ReadStatusReply(response.body, result, log_);
    } catch (const std::exception& e) {
        if (log_) log_(std::string("StatusClient: The status reply could not be read: ") + e.what());
        result = Failed(FormatExceptionError(e.what()));
        return false;
    }
    if (verbose_) verbose_("StatusClient: " + label + ": reply read");
    // Outcome and acceptance are set only once the whole reply has been read.
    result.outcome = kOutcomeRead;
    result.accepted = true;
    return true;
}

}  // namespace qvsky::service
