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

#include "service/common/http_types.h"

namespace qvsky::service {

inline constexpr uint16_t kCloudPort = 443;

// True when a status was read and the whole body within `byteLimit` (whatever the status).
bool HttpsGet(const HttpsRequestParameters& request, uint32_t byteLimit, HttpResponse& response,
              std::string& errorText);

bool HttpsPost(const HttpsRequestParameters& request, const std::string& body, uint32_t byteLimit,
               HttpResponse& response, std::string& errorText);

// True when the status was not 200 (the caller judges it; nothing is written), or when exactly
// `expectedSize` bytes were written to a new file. On a failure after the file was made, it is deleted.
bool HttpsDownloadToFile(const HttpsRequestParameters& request, uint64_t expectedSize, const std::u16string& targetPath,
                         uint32_t& statusCode, std::string& errorText);

// Three attempts with waits of 1 s and 2 s; no attempt and no wait once the requests were cancelled
// for the stop.
bool RetryRequest(const std::function<bool(int attempt)>& attempt,
                  const std::function<void(std::chrono::milliseconds)>& wait = {});

std::string FormatExceptionError(const std::string& text);
std::string FormatNetworkError(bool responseReceived, int statusCode);

// Header texts for the request; invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToWide(const std::string& text);

}  // namespace qvsky::service
