// The notification queue's memory of announced blocks: keys in the order first seen, without
// duplicates, the oldest dropped beyond a fixed number. A hash index beside the ordered list makes
// each look-up constant-time; what is kept and dropped is exactly what the ordered list alone gives.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace qvsky::desktop {

class SeenKeys {
public:
    explicit SeenKeys(std::size_t capacity) : capacity_(capacity) {}

    bool Contains(const std::string& key) const { return index_.contains(key); }
    // Adds a key it does not hold at the end; beyond the capacity the oldest keys leave first.
    void Remember(const std::string& key);
    void Clear();
    std::size_t Size() const { return order_.size(); }
    const std::deque<std::string>& InOrder() const { return order_; }

private:
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> index_;
};

}  // namespace qvsky::desktop
