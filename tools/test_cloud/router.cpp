// Longest-match dispatch over the routes the endpoints added.
#include "tools/test_cloud/router.h"

namespace qvsky::tools {

void Router::Add(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

Reply Router::Dispatch(const Request& request) const {
    const std::pair<std::string, Handler>* best = nullptr;
    for (const auto& route : routes_) {
        const std::string& path = route.first;
        const bool prefix = !path.empty() && path.back() == '/';
        // A prefix route matches by its leading characters, so "/test/control/data/" matches
        // "/test/control/data/fault/none". Among matches the longest path wins, and on equal
        // length the first one added wins.
        const bool matches = prefix ? request.path.compare(0, path.size(), path) == 0 : request.path == path;
        if (matches && (!best || path.size() > best->first.size())) best = &route;
    }
    if (!best) return Reply::Text(404, "not found: " + request.path);
    const bool prefix = best->first.back() == '/';
    return best->second(request,
                        prefix ? SplitPath(request.path.substr(best->first.size())) : std::vector<std::string>{});
}

}  // namespace qvsky::tools
