// Turns a batch of driver block events (hash pairs) into readable records: drops malformed events,
// takes the details of each pair from the notification client's cache or from one request for all
// unknown pairs, writes every resolved block to the block history, and returns one record per valid
// event, in event order, for publishing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "service/common/notification_api_client.h"
#include "service/common/service_log.h"
#include "service/enforcement/block_history.h"

namespace qvsky::service {

// One converted driver record.
struct DriverBlockEvent {
    uint64_t h1 = 0;
    uint64_t h2 = 0;
    bool outbound = false;
    bool isDomain = false;
    int64_t unixSeconds = 0;
};

// One result of the enrichment; the texts of the details stay empty when `enriched` is false.
struct EnrichedNotificationRecord {
    uint64_t h1 = 0;
    uint64_t h2 = 0;
    std::string address;
    std::string hostname;
    std::string reason;
    std::string direction;  // a word that ParseBlockDirection reads back
    std::string timestamp;  // Unix seconds in decimal
    std::string countryCode;
    bool isDomain = false;
    bool enriched = false;
};

// 2020-01-01 00:00:00 UTC: no block event can be older.
inline constexpr int64_t kEarliestNotificationTime = 1'577'836'800;
inline constexpr int64_t kNotificationFutureSlackSeconds = 86'400;

// At least 2020-01-01 and at most a day ahead of `nowUnixSeconds`.
bool IsPlausibleNotificationTime(int64_t unixSeconds, int64_t nowUnixSeconds);

class BlockNotificationProcessor {
public:
    // Either pointer may be null; both outlive the processor.
    BlockNotificationProcessor(INotificationApiClient* client, BlockHistory* history, LogCallback log,
                               VerboseLogCallback verboseLog, platform::IClock& clock = platform::SystemClock());

    // The credential and identity only travel on to the notification client.
    std::vector<EnrichedNotificationRecord> EnrichNotifications(const std::string& credential,
                                                                const std::string& identity,
                                                                const std::vector<DriverBlockEvent>& events);

private:
    void Log(const std::string& text);
    void Verbose(const std::string& text);

    INotificationApiClient* client_;
    BlockHistory* history_;
    LogCallback log_;
    VerboseLogCallback verboseLog_;
    std::atomic<uint64_t> processedCount_{0};
    platform::IClock& clock_;
};

}  // namespace qvsky::service
