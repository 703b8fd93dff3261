/*
 * Enriches driver block events in two passes over the same batch. The first pass drops events
 * whose two hashes are both zero or whose time is implausible. It takes cached details from the
 * client for each remaining pair and collects each distinct uncached pair once, so that a single
 * ResolveNotifications call asks for all of them together. The second pass applies the same
 * validity test again and builds one record per valid event, in input order, filling in details
 * wherever a key is known. Each enriched record is also written to the history, and the
 * processed-event counter is the only state kept between calls.
 */
#include "service/enforcement/block_notification_processor.h"

#include <unordered_set>

#include "contract/block_fields.h"

namespace qvsky::service {
namespace {

// A pair is dropped only when both halves are zero; an event with just one zero hash is kept, as
// the tests check.
bool IsZeroPair(const DriverBlockEvent& event) { return event.h1 == 0 && event.h2 == 0; }

}  // namespace

// Both bounds are inclusive: with now = 1,700,000,000, a time of now + 86,400 passes and now +
// 86,401 fails.
bool IsPlausibleNotificationTime(int64_t unixSeconds, int64_t nowUnixSeconds) {
    return unixSeconds >= kEarliestNotificationTime && unixSeconds <= nowUnixSeconds + kNotificationFutureSlackSeconds;
}

BlockNotificationProcessor::BlockNotificationProcessor(INotificationApiClient* client, BlockHistory* history,
                                                       LogCallback log, VerboseLogCallback verboseLog,
                                                       platform::IClock& clock)
    : client_(client), history_(history), log_(std::move(log)), verboseLog_(std::move(verboseLog)), clock_(clock) {}

std::vector<EnrichedNotificationRecord> BlockNotificationProcessor::EnrichNotifications(
    const std::string& credential, const std::string& identity, const std::vector<DriverBlockEvent>& events) {
    std::vector<EnrichedNotificationRecord> results;
    results.reserve(events.size());
    // Returns before the clock is read or the client is touched, so an empty batch makes no
    // request.
    if (events.empty()) return results;

    // known maps a key to its details, pendingKeys keeps a pair that appears several times from
    // being requested twice, and unknownPairs holds the requested pairs in first-seen order.
    BlockedItemDetailsMap known;
    std::unordered_set<std::string> pendingKeys;
    std::vector<_HASH_ENTRY> unknownPairs;
    known.reserve(events.size());
    pendingKeys.reserve(events.size());
    unknownPairs.reserve(events.size());

    // The wall clock is read once, so that both passes judge every event against the same "now".
    const int64_t now = clock_.UnixSeconds();
    // Repeats the first pass's two checks without logging, so the second pass skips exactly the
    // events the first pass dropped.
    const auto isValid = [now](const DriverBlockEvent& event) {
        return !IsZeroPair(event) && IsPlausibleNotificationTime(event.unixSeconds, now);
    };

    for (const DriverBlockEvent& event : events) {
        if (IsZeroPair(event)) {
            Log("BlockNotificationProcessor: warning: an event without hashes was dropped");
            continue;
        }
        if (!IsPlausibleNotificationTime(event.unixSeconds, now)) {
            Log("BlockNotificationProcessor: warning: an event with the implausible time " +
                std::to_string(event.unixSeconds) + " was dropped");
            continue;
        }
        // The same formatted key serves the cache lookup, the request answers and the second-pass
        // lookup, so all three depend on FormatHashPairKey agreeing with the client.
        std::string key = FormatHashPairKey(event.h1, event.h2);
        BlockedItemDetails details;
        // With a null client every valid pair becomes pending, but no request follows, so every
        // record stays unenriched.
        if (client_ && client_->LookupRecord(key, details)) {
            Verbose("BlockNotificationProcessor: cached details for " + key);
            known.insert_or_assign(std::move(key), std::move(details));
        } else if (pendingKeys.insert(std::move(key)).second) {
            unknownPairs.push_back(_HASH_ENTRY{event.h1, event.h2});
        }
    }

    if (!unknownPairs.empty() && client_) {
        BlockedItemDetailsMap answers;
        // On failure the answers are ignored and the requested pairs give records without details;
        // an answer for a key already in known overwrites it.
        if (client_->ResolveNotifications(credential, identity, unknownPairs, answers)) {
            for (auto& [key, details] : answers) known.insert_or_assign(key, std::move(details));
        }
    }

    for (const DriverBlockEvent& event : events) {
        if (!isValid(event)) continue;
        // The counter lives across calls and counts only valid events: 150 valid events log at
        // 100, and a later batch of 50 logs at 200.
        const uint64_t processed = processedCount_.fetch_add(1) + 1;
        if (processed % 100 == 0)
            Log("BlockNotificationProcessor: " + std::to_string(processed) + " block events processed");

        EnrichedNotificationRecord record;
        record.h1 = event.h1;
        record.h2 = event.h2;
        record.isDomain = event.isDomain;
        record.timestamp = std::to_string(event.unixSeconds);
        record.direction = std::string(event.outbound ? agent_contract::kOutboundWord : agent_contract::kInboundWord);
        Verbose("BlockNotificationProcessor: block event h1: " + std::to_string(event.h1) +
                ", h2: " + std::to_string(event.h2) + ", Direction: " + record.direction);

        const std::string key = FormatHashPairKey(event.h1, event.h2);
        const auto found = known.find(key);
        if (found == known.end()) {
            Log("BlockNotificationProcessor: no details for " + key);
            Log("BlockNotificationProcessor: the block at " + record.timestamp + " stays without details");
        } else {
            record.address = found->second.address;
            record.hostname = found->second.hostname;
            record.reason = found->second.reason;
            record.countryCode = found->second.countryCode;
            record.enriched = true;
            // Every enriched record is written, so duplicates of one pair add one history line
            // each.
            if (history_) {
                history_->AddRecord(record.address, record.hostname, record.reason, record.direction, record.timestamp,
                                    record.countryCode, event.isDomain ? kDomainKindWord : kIpKindWord);
            }
            Log("BlockNotificationProcessor: recorded the block of " + key);
        }
        results.push_back(std::move(record));
    }
    return results;
}

void BlockNotificationProcessor::Log(const std::string& text) {
    if (log_) log_(text);
}

void BlockNotificationProcessor::Verbose(const std::string& text) {
    if (verboseLog_) verboseLog_(text);
}

}  // namespace qvsky::service
