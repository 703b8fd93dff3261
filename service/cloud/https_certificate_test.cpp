// Certificates the transport must refuse, against the test cloud. Each certificate names a CRL
// address of its own and the revoked one has its own CA, since WinHTTP under Wine caches revocation
// answers in the prefix (a run uses a fresh prefix).
#include <gtest/gtest.h>

#include "service/cloud/https_request_registry.h"
#include "service/cloud/https_transport.h"
#include "service/cloud/testing/test_cloud_client.h"

namespace qvsky::service {
namespace {

using testing::kTestTimeouts;

// The test cloud serves the same paths on 8444 with a certificate its CRL lists as revoked, and on
// 8445 with a certificate from a CA nobody trusts; on 443 the good certificate passes the same checks.
TEST(HttpsCertificateTest, RevokedAndUnknownCertificatesAreRefused) {
    const auto found = testing::TestCloudHost();
    if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
    const std::u16string host = *found;
    const struct {
        std::string name;
        uint16_t port;
        bool ok;
    } cases[] = {{"good", kCloudPort, true}, {"revoked", 8444, false}, {"unknown_ca", 8445, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        std::string error;
        EXPECT_EQ(HttpsGet({.host = host, .port = c.port, .path = u"/test/bytes/3", .timeouts = kTestTimeouts}, 100,
                           response, error),
                  c.ok)
            << error;
        EXPECT_EQ(error, c.ok ? "" : "WinHttpSend/Receive");
        EXPECT_EQ(response.statusCode, c.ok ? 200u : 0u);
    }
}

}  // namespace
}  // namespace qvsky::service
