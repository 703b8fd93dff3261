// The test cloud's control paths that every cloud test leans on: the request counters and the reset.
#include <gtest/gtest.h>

#include "service/cloud/https_request_registry.h"
#include "service/cloud/https_transport.h"
#include "service/cloud/testing/test_cloud_client.h"

namespace qvsky::service {
namespace {

using testing::TestCloudCommand;
using testing::TestCloudRequestCount;

TEST(TestCloudControlTest, CountersCountRequestsUntilTheResetAndSurviveTheCancel) {
    const auto host = testing::TestCloudHost();
    if (!host) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
    ASSERT_TRUE(testing::TestCloudReset());
    HttpResponse response;
    std::string error;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            HttpsGet({.host = *host, .port = kCloudPort, .path = u"/test/bytes/1", .timeouts = testing::kTestTimeouts},
                     10, response, error));
    ASSERT_TRUE(TestCloudCommand("statistics/fault/status/500"));
    EXPECT_EQ(TestCloudRequestCount("/test/bytes/1"), 2);
    EXPECT_EQ(TestCloudRequestCount("/test/control/counters"), 0) << "control paths are not counted";

    // The control client does not go through the cloud transport, so a test can still ask after it
    // cancelled every cloud request.
    CancelAllHttpRequests();
    EXPECT_EQ(TestCloudRequestCount("/test/bytes/1"), 2);
    ResumeHttpRequests();

    ASSERT_TRUE(testing::TestCloudReset());
    EXPECT_EQ(TestCloudRequestCount("/test/bytes/1"), 0);
    ASSERT_TRUE(HttpsGet({.host = *host,
                          .port = kCloudPort,
                          .path = u"/v4/client/statistics",
                          .headers = {{"User-Agent", "QVSkyAPI/1"}, {"Accept", "application/json"}},
                          .timeouts = testing::kTestTimeouts},
                         100, response, error));
    EXPECT_EQ(response.statusCode, 200u) << "the reset cleared the fault";
    EXPECT_FALSE(TestCloudCommand("no-such-command"));
}

}  // namespace
}  // namespace qvsky::service
