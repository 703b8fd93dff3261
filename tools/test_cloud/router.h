// The test cloud's routing table: each endpoint adds its API path and its control paths, and every
// request goes to the handler of the longest path that matches it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/test_cloud/http_message.h"

namespace qvsky::tools {

// Where the tests drive the test cloud: "/test/control/" + a command, and for an endpoint's own
// settings "/test/control/" + the endpoint's name + "/" + a command.
inline constexpr char kControlPrefix[] = "/test/control/";

// `arguments`: the path segments after a prefix route (none for an exact route).
using Handler = std::function<Reply(const Request& request, const std::vector<std::string>& arguments)>;

class Router {
public:
    // A path ending in '/' matches every path below it; any other matches only itself.
    void Add(std::string path, Handler handler);
    // 404 when no route matches.
    Reply Dispatch(const Request& request) const;

private:
    std::vector<std::pair<std::string, Handler>> routes_;
};

// One endpoint of the test cloud with the test settings that shape its replies.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual void AddRoutes(Router& router) = 0;
    // Back to the replies of a fresh start: no fault, nothing configured, nothing recorded.
    virtual void Reset() = 0;
};

}  // namespace qvsky::tools
