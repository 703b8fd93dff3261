// Publishing and reading the test cloud's blocklist versions.
#include "tools/test_cloud/published_blocklist.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace qvsky::tools {
namespace {

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void PublishedBlocklist::Publish(const service::testing::PolicySet& blocklist) {
    int64_t published = 0;
    {
        std::lock_guard lock(mutex_);
        published = NowSeconds();
        versions_.emplace_back(published, blocklist);
    }
    // A client stamps its last update with its own clock when its cycle starts; once this second has
    // passed, any such stamp is strictly later than this version, so the difference is served from it.
    while (NowSeconds() <= published) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<PublishedBlocklist::Version> PublishedBlocklist::Versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
}

uint64_t PublishedBlocklist::EntryCount() const {
    std::lock_guard lock(mutex_);
    if (versions_.empty()) return 0;
    return versions_.back().second.ip.size() + versions_.back().second.domain.size();
}

service::testing::PolicySet PublishedBlocklist::Parse(const std::string& text) {
    service::testing::PolicySet set;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (const auto address = service::testing::HashOfAddress(line))
            set.ip.insert(*address);
        else
            set.domain.insert(service::testing::HashOfDomain(line));
    }
    return set;
}

}  // namespace qvsky::tools
