// A cloud client that knows every blocked pair: each resolves to an address made from its first
// hash and the given country, so tests can follow blocks through enrichment to their events.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/common/notification_api_client.h"

namespace qvsky::service::testing {

class ResolvingNotificationClient final : public INotificationApiClient {
public:
    explicit ResolvingNotificationClient(std::string country) : country_(std::move(country)) {}

    bool LookupRecord(const std::string&, BlockedItemDetails&) override { return false; }
    bool ResolveNotifications(const std::string&, const std::string&, const std::vector<_HASH_ENTRY>& pairs,
                              BlockedItemDetailsMap& out) override {
        out.clear();
        for (const _HASH_ENTRY& pair : pairs) {
            out[FormatHashPairKey(pair.h1, pair.h2)] =
                BlockedItemDetails{"198.51.100." + std::to_string(pair.h1), "", "test", country_};
        }
        return true;
    }

private:
    std::string country_;
};

}  // namespace qvsky::service::testing
