// The blocklist the test cloud serves, in the versions it was published in: the data endpoint
// answers a client's `since` with the difference from the version it holds, the statistics
// endpoint counts the newest one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/cloud/testing/policy_data_builder.h"

namespace qvsky::tools {

class PublishedBlocklist {
public:
    using Version = std::pair<int64_t, service::testing::PolicySet>;  // Unix seconds, lists

    // A new version, stamped with the current second; returns once that second has passed, so that
    // a client's later stamp is strictly after it.
    void Publish(const service::testing::PolicySet& blocklist);
    std::vector<Version> Versions() const;
    // Entries (addresses and names) of the newest version; 0 before the first.
    uint64_t EntryCount() const;

    // Lines of addresses and domain names; blank lines and lines starting with '#' are skipped.
    static service::testing::PolicySet Parse(const std::string& text);

private:
    mutable std::mutex mutex_;
    std::vector<Version> versions_;
};

}  // namespace qvsky::tools
