// The test cloud's host and control paths.
#include "service/cloud/testing/test_cloud_client.h"

#include <cstdlib>

#include "platform/text/text.h"

namespace qvsky::service::testing {

// An unset or empty QVSKY_TEST_CLOUD gives nullopt, which the cloud tests turn into a skip.
std::optional<std::u16string> TestCloudHost() {
    const char* host = std::getenv("QVSKY_TEST_CLOUD");
    if (!host || !*host) return std::nullopt;
    return platform::Utf8ToUtf16(host);
}

// Control commands go to "/test/control/<command>" as a POST.
bool TestCloudCommand(const std::string& command, const std::string& body, std::string* reply) {
    const auto host = TestCloudHost();
    if (!host) return false;
    HttpResponse response;
    std::string error;
    const bool ok = HttpsPost(*host, kCloudPort, Utf8ToWide("/test/control/" + command), {}, body,
                              HttpTimeouts{5000, 5000, 5000, 60000}, 16 << 20, response, error);
    // The reply body is copied even when the request failed.
    if (reply) *reply = response.body;
    // Success needs both a completed transport call and status 200.
    return ok && response.statusCode == 200;
}

}  // namespace qvsky::service::testing
