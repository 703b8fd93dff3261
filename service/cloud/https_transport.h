// The cloud's HTTPS transport: one synchronous request per call on the calling thread, reported as
// a bool, the response and the name of the failing step. Every request in flight is registered, so
// the service stop can cut them (https_request_registry.h). The transport knows nothing of the
// cloud API: callers pass host, port, path, headers, time-outs and their byte limit.
#pragma once

#include <chrono>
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

inline constexpr uint16_t kCloudPort = 443;

// True when a status was read and the whole body within `byteLimit` (whatever the status).
bool HttpsGet(const std::u16string& host, uint16_t port, const std::u16string& path, const HttpHeaderList& headers,
              const HttpTimeouts& timeouts, uint32_t byteLimit, HttpResponse& response, std::string& errorText);

bool HttpsPost(const std::u16string& host, uint16_t port, const std::u16string& path, const HttpHeaderList& headers,
               const std::string& body, const HttpTimeouts& timeouts, uint32_t byteLimit, HttpResponse& response,
               std::string& errorText);

// True when the status was not 200 (the caller judges it; nothing is written), or when exactly
// `expectedSize` bytes were written to a new file. On a failure after the file was made, it is deleted.
bool HttpsDownloadToFile(const std::u16string& host, uint16_t port, const std::u16string& path,
                         const HttpHeaderList& headers, const HttpTimeouts& timeouts, uint64_t expectedSize,
                         const std::u16string& targetPath, uint32_t& statusCode, std::string& errorText);

// Three attempts with waits of 1 s and 2 s; no attempt and no wait once the requests were cancelled
// for the stop.
bool RetryRequest(const std::function<bool(int attempt)>& attempt,
                  const std::function<void(std::chrono::milliseconds)>& wait = {});

std::string FormatExceptionError(const std::string& text);
std::string FormatNetworkError(bool responseReceived, int statusCode);

// Header texts for the request; invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToWide(const std::string& text);

}  // namespace qvsky::service
