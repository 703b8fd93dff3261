// The blocklist the test cloud serves, in the versions it was published in: the data endpoint
// answers a client's `since` with the difference from the version it holds, the statistics
// endpoint counts the newest one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/cloud/testing/policy_data_builder.h"

namespace qvsky::tools {

// What the cloud tells about one listed entry: its address or its domain name, and the country of
// its line (empty when the line has none).
struct ListedItem {
    std::string address;
    std::string hostname;
    std::string country;
};

// Keyed by the entry's hash pair as the driver computes it.
using ListedItems = std::map<std::pair<uint64_t, uint64_t>, ListedItem>;

class PublishedBlocklist {
public:
    using Version = std::pair<int64_t, service::testing::PolicySet>;  // Unix seconds, lists

    // A new version, stamped with the current second; returns once that second has passed, so that
    // a client's later stamp is strictly after it.
    void Publish(const service::testing::PolicySet& blocklist, ListedItems items = {});
    std::vector<Version> Versions() const;
    // Entries (addresses and names) of the newest version; 0 before the first.
    uint64_t EntryCount() const;
    // The items of the newest version.
    ListedItems Items() const;

    // Lines of an address or a domain name, optionally followed by blanks and a country code; blank
    // lines and lines starting with '#' are skipped.
    static service::testing::PolicySet Parse(const std::string& text);
    static ListedItems ParseItems(const std::string& text);

private:
    mutable std::mutex mutex_;
    std::vector<Version> versions_;
    ListedItems items_;
};

}  // namespace qvsky::tools
