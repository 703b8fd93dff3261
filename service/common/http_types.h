// What a caller hands the HTTPS transport and gets back, on the floor every component shares, so
// that a component can be given the transport's calls without reaching into the cloud component.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qvsky::service {

struct HttpResponse {
    uint32_t statusCode = 0;  // 0 until a status was read
    std::string body;
};

// Sent in list order.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// Resolve, connect, send, receive, in milliseconds.
struct HttpTimeouts {
    int32_t resolve = 0;
    int32_t connect = 0;
    int32_t send = 0;
    int32_t receive = 0;
};

// The shapes of HttpsGet and HttpsDownloadToFile (service/cloud/https_transport.h), for components
// that are handed them.
using HttpsGetCall = std::function<bool(const std::u16string& host, uint16_t port, const std::u16string& path,
                                        const HttpHeaderList& headers, const HttpTimeouts& timeouts,
                                        uint32_t byteLimit, HttpResponse& response, std::string& errorText)>;
using HttpsDownloadCall = std::function<bool(
    const std::u16string& host, uint16_t port, const std::u16string& path, const HttpHeaderList& headers,
    const HttpTimeouts& timeouts, uint64_t expectedSize, const std::u16string& targetPath, uint32_t& statusCode,
    std::string& errorText)>;

}  // namespace qvsky::service
