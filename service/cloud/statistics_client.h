// The service's client of the cloud's threat statistics: fetches the number of threats the cloud
// knows of, keeps the last good answer and serves it from memory. The cloud is asked at most once
// per 900 s after a success and once per 60 s after a failure; while nothing was ever fetched,
// every refresh asks.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "contract/records.h"
#include "platform/clock/clock.h"
#include "service/cloud/https_transport.h"
#include "service/common/service_log.h"

namespace qvsky::service {

// "User-Agent" ("QVSkyAPI/" and the version), then "Accept".
HttpHeaderList BuildStatisticsHeaders(const std::string& version);

// The reply's known_threat_count: a non-negative integer. Throws std::runtime_error when the reply
// is no object or lacks the member, or the member is negative, a fraction or no number; and the
// JSON library's error when the body is no JSON.
uint64_t ParseKnownThreatCount(const std::string& body);

class StatisticsClient {
public:
    // `host`: the cloud API host; `version`: the program's version text; `clock`: the steady clock
    // of the refresh windows and the retry pauses, and the wall clock of the fetch time.
    StatisticsClient(LogCallback log, VerboseLogCallback verbose, std::u16string host, std::string version,
                     platform::IClock& clock);

    // The cached snapshot while it is fresh, else a new fetch's; never throws for network or reply
    // problems (the earlier snapshot, or zeros, then).
    agent_contract::StatisticsSnapshot GetStatistics();
    // What is cached, or zeros; never sends a request.
    agent_contract::StatisticsSnapshot GetCachedStatistics();
    // Until the next fetch the cache reads as zeros, and the next GetStatistics fetches at once.
    void ResetCache();

private:
    agent_contract::StatisticsSnapshot FetchStatistics();
    bool RequestStatistics(const std::u16string& path, const HttpHeaderList& headers,
                           agent_contract::StatisticsSnapshot& snapshot);

    LogCallback log_;
    VerboseLogCallback verbose_;
    const std::u16string host_;
    const std::string version_;
    platform::IClock& clock_;

    std::mutex mutex_;
    agent_contract::StatisticsSnapshot snapshot_;
    std::chrono::milliseconds fetchedAt_{0};  // steady clock of the last fetch that changed the cache
    bool hasSnapshot_ = false;
    bool lastFetchSucceeded_ = false;
};

}  // namespace qvsky::service
