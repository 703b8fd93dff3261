// Paths that produce the transport's cases: "/test/bytes/N" (N bytes), "/test/status/N" (status N
// with a text body), "/test/truncate/N" (Content-Length N, half sent), "/test/stall/MS" (200 after
// MS), "/test/hang/MS" (closed after MS without a reply), "/test/nolength/N" (N bytes without
// Content-Length), "/test/echo" (the request back).
#pragma once

#include "tools/test_cloud/router.h"

namespace qvsky::tools {

class TransportPaths : public Endpoint {
public:
    void AddRoutes(Router& router) override;
    void Reset() override {}
};

}  // namespace qvsky::tools
