// Publishing and reading the test cloud's blocklist versions.
#include "tools/test_cloud/published_blocklist.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace qvsky::tools {
namespace {

// The entry and the country of one line; an empty entry for a line to skip.
std::pair<std::string, std::string> SplitLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line[0] == '#') return {};
    const size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos) return {line, ""};
    const size_t country = line.find_first_not_of(" \t", blank);
    return {line.substr(0, blank), line.substr(country)};
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void PublishedBlocklist::Publish(const service::testing::PolicySet& blocklist, ListedItems items) {
    int64_t published = 0;
    {
        std::lock_guard lock(mutex_);
        published = NowSeconds();
        versions_.emplace_back(published, blocklist);
        items_ = std::move(items);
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

ListedItems PublishedBlocklist::Items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

service::testing::PolicySet PublishedBlocklist::Parse(const std::string& text) {
    service::testing::PolicySet set;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        const auto [entry, country] = SplitLine(line);
        if (entry.empty()) continue;
        if (const auto address = service::testing::HashOfAddress(entry))
            set.ip.insert(*address);
        else
            set.domain.insert(service::testing::HashOfDomain(entry));
    }
    return set;
}

ListedItems PublishedBlocklist::ParseItems(const std::string& text) {
    ListedItems items;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        const auto [entry, country] = SplitLine(line);
        if (entry.empty()) continue;
        if (const auto address = service::testing::HashOfAddress(entry)) {
            items[{address->h1, address->h2}] = ListedItem{entry, "", country};
        } else {
            const _HASH_ENTRY pair = service::testing::HashOfDomain(entry);
            items[{pair.h1, pair.h2}] = ListedItem{"", entry, country};
        }
    }
    return items;
}

}  // namespace qvsky::tools
