// What the block-event enrichment asks of the cloud's notification client: the readable details of a
// blocked hash pair, from the client's cache or from one request for a batch of pairs. The cloud
// client implements it; the enrichment in the enforcement component uses it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/include/qvwarden_device.h"

namespace qvsky::service {

// The cloud's four texts for one hash pair.
struct BlockedItemDetails {
    std::string address;
    std::string hostname;
    std::string reason;
    std::string countryCode;

    friend bool operator==(const BlockedItemDetails&, const BlockedItemDetails&) = default;
};

using BlockedItemDetailsMap = std::unordered_map<std::string, BlockedItemDetails>;

// Decimal h1, "_", decimal h2, both unsigned: the key of a pair in the cache and in a reply.
inline std::string FormatHashPairKey(uint64_t h1, uint64_t h2) { return std::to_string(h1) + "_" + std::to_string(h2); }

class INotificationApiClient {
public:
    virtual ~INotificationApiClient() = default;

    // True and the details when a fresh record of the key is cached.
    virtual bool LookupRecord(const std::string& key, BlockedItemDetails& out) = 0;

    // Clears `out`, then resolves the pairs with one request; true when a usable reply was read
    // (`out` may still be empty), also for an empty list (no request).
    virtual bool ResolveNotifications(const std::string& credential, const std::string& identity,
                                      const std::vector<_HASH_ENTRY>& pairs, BlockedItemDetailsMap& out) = 0;
};

}  // namespace qvsky::service
