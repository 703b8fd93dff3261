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

// What every request operation of the transport takes: where the request goes, what it carries
// in its headers and how long each phase may take.
struct HttpsRequestParameters {
    std::u16string host;  // no scheme, no port
    uint16_t port = 0;
    std::u16string path;  // begins with "/"
    HttpHeaderList headers;
    HttpTimeouts timeouts;
};

// The shapes of HttpsGet and HttpsDownloadToFile (service/cloud/https_transport.h), for components
// that are handed them.
using HttpsGetCall = std::function<bool(const HttpsRequestParameters& request, uint32_t byteLimit,
                                        HttpResponse& response, std::string& errorText)>;
using HttpsDownloadCall =
    std::function<bool(const HttpsRequestParameters& request, uint64_t expectedSize, const std::u16string& targetPath,
                       uint32_t& statusCode, std::string& errorText)>;

}  // namespace qvsky::service
