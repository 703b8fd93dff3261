// The test cloud's control exchanges: one POST each on port 443 of the test cloud's host.
#include "service/common/testing/test_cloud_client.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/https/https.h"
#include "platform/text/text.h"

namespace qvsky::service::testing {
namespace {

// The standard HTTPS port.
constexpr uint16_t kTestCloudPort = 443;
// 16 << 20 is 16 MiB, the largest reply body accepted.
constexpr uint32_t kReplyLimit = 16 << 20;

// Connects, sends the POST, reads the status and then the body in chunks appended to reply. It
// returns false on any failed step or on a body over the limit. status may already be set when a
// later body read fails.
bool Post(const std::u16string& host, const std::string& path, const std::string& body, uint32_t& status,
          std::string& reply) {
    platform::HttpsSession session;
    // The receive time-out covers a publish, which returns only once its second has passed.
    if (!session.Open(u"QVSkyTestControl") || !session.SetTimeouts(5000, 5000, 5000, 60000) ||
        !session.Connect(host, kTestCloudPort))
        return false;
    const auto request = session.OpenRequest(u"POST", platform::Utf8ToUtf16(path));
    if (!request || !request->Send(body) || !request->ReceiveResponse() || !request->QueryStatusCode(status))
        return false;
    // The 64 KiB buffer is reused for each chunk. Each read asks for the smaller of what is
    // available and the buffer size.
    std::vector<char> buffer(65536);
    for (;;) {
        uint32_t available = 0;
        if (!request->QueryDataAvailable(available)) return false;
        // Nothing left to read means the body is complete.
        if (available == 0) return true;
        // The check comes before the read, so reply never grows past kReplyLimit.
        if (reply.size() + available > kReplyLimit) return false;
        uint32_t read = 0;
        if (!request->ReadData(buffer.data(), std::min<uint32_t>(available, static_cast<uint32_t>(buffer.size())),
                               read))
            return false;
        // A read of zero bytes also ends the body.
        if (read == 0) return true;
        reply.append(buffer.data(), read);
    }
}

}  // namespace

std::optional<std::u16string> TestCloudHost() {
    const char* host = std::getenv("QVSKY_TEST_CLOUD");
    // An unset or empty variable means no test cloud.
    if (!host || !*host) return std::nullopt;
    return platform::Utf8ToUtf16(host);
}

bool TestCloudCommand(const std::string& command, const std::string& body, std::string* reply) {
    const auto host = TestCloudHost();
    if (!host) return false;
    uint32_t status = 0;
    std::string text;
    // The body is handed back even when the exchange failed or the status was not 200.
    const bool ok = Post(*host, "/test/control/" + command, body, status, text);
    if (reply) *reply = text;
    return ok && status == 200;
}

bool TestCloudReset() { return TestCloudCommand("reset"); }

int TestCloudRequestCount(const std::string& path) {
    std::string counters;
    if (!TestCloudCommand("counters", {}, &counters)) return -1;
    std::istringstream lines(counters);
    int count = 0;
    std::string counted;
    // The counters reply is read as whitespace-separated "count path" pairs, and the first
    // matching path wins. A path not listed yields 0, and reading stops at the first pair that
    // does not parse.
    while (lines >> count >> counted)
        if (counted == path) return count;
    return 0;
}

}  // namespace qvsky::service::testing
