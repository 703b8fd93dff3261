// The statistics refresh windows, the GET with its retries, and the reading of the count.
#include "service/cloud/statistics_client.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "service/cloud/retry_wait.h"
#include "service/cloud/status_api.h"

namespace qvsky::service {
namespace {

constexpr std::chrono::milliseconds kWindowAfterSuccess(900000);
constexpr std::chrono::milliseconds kWindowAfterFailure(60000);
// Every timeout of a statistics GET is 10 s, and 0x10000 (65536) is the byte limit handed to
// HttpsGet.
constexpr HttpTimeouts kStatisticsTimeouts{10000, 10000, 10000, 10000};
constexpr uint32_t kStatisticsByteLimit = 0x10000;

}  // namespace

HttpHeaderList BuildStatisticsHeaders(const std::string& version) {
    return {{"User-Agent", "QVSkyAPI/" + version}, {"Accept", "application/json"}};
}

uint64_t ParseKnownThreatCount(const std::string& body) {
    // Exceptions are on and comments off, so a body such as "twelve" throws the library's parse
    // error, which RequestStatistics catches.
    const auto reply = nlohmann::json::parse(body, nullptr, true, false);
    // An array such as "[]" is not searched, so it takes the missing-member error.
    const auto count = reply.is_object() ? reply.find(status_api::kKnownThreatCountKey) : reply.end();
    if (!reply.is_object() || count == reply.end())
        throw std::runtime_error("Statistics response is missing known_threat_count");
    if (count->is_number_unsigned()) return count->get<uint64_t>();
    // A signed value passes only when it is non-negative, so -1 fails; 12.0 (a float) and "12" (a
    // string) both reach the throw below.
    if (count->is_number_integer() && count->get<int64_t>() >= 0) return static_cast<uint64_t>(count->get<int64_t>());
    throw std::runtime_error("Statistics response contains an invalid known_threat_count");
}

StatisticsClient::StatisticsClient(LogCallback log, VerboseLogCallback verbose, std::u16string host,
                                   std::string version, platform::IClock& clock)
    : log_(std::move(log)),
      verbose_(std::move(verbose)),
      host_(std::move(host)),
      version_(std::move(version)),
      clock_(clock) {}

agent_contract::StatisticsSnapshot StatisticsClient::GetStatistics() {
    const auto now = clock_.Monotonic();
    {
        std::lock_guard lock(mutex_);
        // A success at t serves the snapshot through t + 899999 ms, and the call at t + 900000 ms
        // fetches.
        const auto window = lastFetchSucceeded_ ? kWindowAfterSuccess : kWindowAfterFailure;
        if (hasSnapshot_ && now - fetchedAt_ < window) return snapshot_;
    }
    // The fetch runs outside the lock, so readers of a fresh cache do not wait on retry pauses;
    // two callers that both find a stale cache may both fetch.
    const agent_contract::StatisticsSnapshot fetched = FetchStatistics();
    std::lock_guard lock(mutex_);
    // Only a successful attempt sets the fetch time, so a non-zero value marks success.
    if (fetched.fetchedAtUnixSeconds != 0) {
        snapshot_ = fetched;
        // Stamped with the time read before the fetch, so the retry pauses count against the next
        // window.
        fetchedAt_ = now;
        hasSnapshot_ = true;
        lastFetchSucceeded_ = true;
        return snapshot_;
    }
    if (!hasSnapshot_) return {};
    // A failure keeps the old figures and restarts the window, which is now 60 s.
    fetchedAt_ = now;
    lastFetchSucceeded_ = false;
    return snapshot_;
}

agent_contract::StatisticsSnapshot StatisticsClient::GetCachedStatistics() {
    std::lock_guard lock(mutex_);
    return hasSnapshot_ ? snapshot_ : agent_contract::StatisticsSnapshot{};
}

void StatisticsClient::ResetCache() {
    std::lock_guard lock(mutex_);
    // snapshot_ keeps its values, but every reader ignores it while the flag is false.
    hasSnapshot_ = false;
}

agent_contract::StatisticsSnapshot StatisticsClient::FetchStatistics() {
    agent_contract::StatisticsSnapshot snapshot;
    const HttpHeaderList headers = BuildStatisticsHeaders(version_);
    const std::u16string path = Utf8ToWide(status_api::kStatisticsPath);
    // The snapshot stays zero unless an attempt succeeds; the tests see three attempts with pauses
    // of 1 s and 2 s.
    RetryRequest([&](int) { return RequestStatistics(path, headers, snapshot); }, RetryWaitOn(clock_));
    return snapshot;
}

bool StatisticsClient::RequestStatistics(const std::u16string& path, const HttpHeaderList& headers,
                                         agent_contract::StatisticsSnapshot& snapshot) {
    // Parse errors become false as well, so RetryRequest retries an unreadable reply just like a
    // network failure.
    try {
        HttpResponse response;
        std::string error;
        const HttpsRequestParameters request{
            .host = host_, .port = kCloudPort, .path = path, .headers = headers, .timeouts = kStatisticsTimeouts};
        if (!HttpsGet(request, kStatisticsByteLimit, response, error)) {
            if (log_)
                log_("StatisticsClient: No statistics reply: " +
                     (error.empty() ? FormatNetworkError(false, 0) : error));
            return false;
        }
        // Only 2xx counts; even 304 is a refusal.
        if (response.statusCode < 200 || response.statusCode > 299) {
            if (log_)
                log_("StatisticsClient: Statistics refused: " +
                     FormatNetworkError(true, static_cast<int>(response.statusCode)));
            return false;
        }
        if (verbose_) verbose_("StatisticsClient: Statistics reply received");
        const uint64_t count = ParseKnownThreatCount(response.body);
        // The snapshot is written only after the count parses, so a throw leaves it untouched.
        snapshot.knownThreatCount = count;
        snapshot.fetchedAtUnixSeconds = clock_.UnixSeconds();
        return true;
    } catch (const std::exception& e) {
        if (log_) log_(std::string("StatisticsClient: The statistics reply could not be read: ") + e.what());
        return false;
    }
}

}  // namespace qvsky::service
