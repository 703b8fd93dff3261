/*
 * Keeps the ordered list and the hash index holding the same keys by changing both together.
 */
#include "desktop/shell/seen_keys.h"

namespace qvsky::desktop {

void SeenKeys::Remember(const std::string& key) {
    // A duplicate keeps its original place.
    if (!index_.insert(key).second) return;
    order_.push_back(key);
    while (order_.size() > capacity_) {
        index_.erase(order_.front());
        order_.pop_front();
    }
}

void SeenKeys::Clear() {
    order_.clear();
    index_.clear();
}

}  // namespace qvsky::desktop
