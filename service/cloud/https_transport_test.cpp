// The transport against the test cloud (skipped when the run provides none), and the request
// registry and retry rules on their own.
#include "service/cloud/https_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/file/file.h"
#include "platform/testing/eventually.h"
#include "platform/text/text.h"
#include "service/cloud/https_request_registry.h"
#include "service/cloud/testing/test_cloud_client.h"

namespace qvsky::service {
namespace {

using platform::test::Eventually;
using testing::kTestTimeouts;
using testing::TestCloudHost;
using testing::TestCloudRequestCount;

// Base fixture for the tests that need the test cloud: each such test is skipped when no host is
// configured.
class HttpsTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        host = *found;
    }
    // The registry is process-wide. Without resuming here, a cancel in one test would make every
    // later test's requests be refused.
    void TearDown() override { ResumeHttpRequests(); }
    std::u16string host;
};

// Describes one table row. The status and bodySize fields are compared only when ok is true, while
// error is always compared.
struct ExchangeCase {
    std::string name;
    bool post;
    std::string path;
    uint32_t limit;
    bool ok;
    uint32_t status;  // when ok
    size_t bodySize;  // when ok
    std::string error;
};

class HttpsExchangeTest : public HttpsTransportTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HttpsExchangeTest, ReportsStatusBodyAndStepText) {
    const ExchangeCase& c = GetParam();
    HttpResponse response;
    // Starting from a non-empty value also checks that a successful call clears errorText.
    std::string error = "stale";
    const std::u16string path = Utf8ToWide(c.path);
    const bool ok = c.post ? HttpsPost({.host = host, .port = kCloudPort, .path = path, .timeouts = kTestTimeouts},
                                       "x=1", c.limit, response, error)
                           : HttpsGet({.host = host, .port = kCloudPort, .path = path, .timeouts = kTestTimeouts},
                                      c.limit, response, error);
    EXPECT_EQ(ok, c.ok) << error;
    EXPECT_EQ(error, c.error);
    if (c.ok) {
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(response.body.size(), c.bodySize);
    }
}

// Row "get_302_is_the_answer" expects status 302 with its body rather than a followed redirect.
// Row "many_chunks" needs several reads of at most 65536 bytes. Row "limit_zero" fails before any
// read.
INSTANTIATE_TEST_SUITE_P(Table, HttpsExchangeTest,
                         ::testing::ValuesIn(std::vector<ExchangeCase>{
                             {"body_at_limit", false, "/test/bytes/1000", 1000, true, 200, 1000, ""},
                             {"body_over_limit", false, "/test/bytes/1001", 1000, false, 0, 0,
                              "response exceeds byte limit"},
                             {"limit_zero", false, "/test/bytes/10", 0, false, 0, 0, "response byte limit is zero"},
                             {"many_chunks", false, "/test/bytes/300000", 300000, true, 200, 300000, ""},
                             {"get_404_body", false, "/test/status/404", 100, true, 404, 15, ""},
                             {"get_302_is_the_answer", false, "/test/status/302", 100, true, 302, 15, ""},
                             {"post_500_body", true, "/test/status/500", 100, true, 500, 15, ""},
                             {"post_empty_body_reply", true, "/test/bytes/0", 100, true, 200, 0, ""},
                         }),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

// The 10-byte length is given explicitly so the \x01 byte and the escaped text reach the wire
// unchanged. The echoed reply ends with the raw body, which the last check compares byte for byte.
TEST_F(HttpsTransportTest, PostSendsHeadersInOrderAndTheRawBody) {
    HttpResponse response;
    std::string error;
    const std::string body("a=b&c=%20\x01", 10);
    ASSERT_TRUE(HttpsPost({.host = host,
                           .port = kCloudPort,
                           .path = u"/test/echo",
                           .headers = {{"X-First", "1"}, {"Content-Type", "text/x-test"}},
                           .timeouts = kTestTimeouts},
                          body, 4096, response, error))
        << error;
    EXPECT_NE(response.body.find("POST /test/echo\n"), std::string::npos);
    EXPECT_NE(response.body.find("user-agent: QVSkyAPI/4.0.6.0\n"), std::string::npos);
    EXPECT_NE(response.body.find("x-first: 1\n"), std::string::npos);
    EXPECT_NE(response.body.find("content-type: text/x-test\n"), std::string::npos);
    EXPECT_EQ(response.body.substr(response.body.size() - body.size()), body);
}

// Each target fails before a status exists. This confirms the shared send/receive step text and
// that statusCode stays 0.
TEST_F(HttpsTransportTest, FailuresBeforeAReplyNameTheSendStep) {
    // A closed port, a name that does not resolve, and an address the certificate does not name.
    for (const auto& [target, port] : std::vector<std::pair<std::u16string, uint16_t>>{
             {host, 1}, {u"qvsky-no-such-host.invalid", kCloudPort}, {u"127.0.0.1", kCloudPort}}) {
        SCOPED_TRACE(platform::Utf16ToUtf8(target) + ":" + std::to_string(port));
        HttpResponse response;
        std::string error;
        EXPECT_FALSE(HttpsGet({.host = target, .port = port, .path = u"/test/bytes/1", .timeouts = kTestTimeouts}, 100,
                              response, error));
        EXPECT_EQ(error, "WinHttpSend/Receive");
        EXPECT_EQ(response.statusCode, 0u);
    }
}

// The connection closes after half of the declared body. libcurl reports the cut; WinHTTP under Wine
// ends the body early without an error, so there only the short body is checked.
TEST_F(HttpsTransportTest, TruncatedBodyFailsOrComesShort) {
    HttpResponse response;
    std::string error;
    // The 1 MiB limit is far above the declared 200000 bytes, so a failure here can only come from
    // the cut, not from the byte limit.
    if (!HttpsGet({.host = host, .port = kCloudPort, .path = u"/test/truncate/200000", .timeouts = kTestTimeouts},
                  1 << 20, response, error)) {
        EXPECT_TRUE(error == "WinHttpQueryDataAvailable" || error == "WinHttpReadData") << error;
    } else {
        EXPECT_LT(response.body.size(), 200000u);
    }
}

// Gives each test its own target file in the temp directory, named after the test and deleted
// before and after it.
class HttpsDownloadTest : public HttpsTransportTest {
protected:
    void SetUp() override {
        HttpsTransportTest::SetUp();
        // A skipped base SetUp leaves target empty, which TearDown relies on to skip the delete.
        if (IsSkipped()) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        target = (std::filesystem::temp_directory_path() / (std::string("qvsky_download_") + info->name())).string();
        platform::DeleteFileAt(target);
    }
    void TearDown() override {
        if (!target.empty()) platform::DeleteFileAt(target);
        HttpsTransportTest::TearDown();
    }
    bool Download(const std::string& path, uint64_t expected, uint32_t& status, std::string& error) {
        return HttpsDownloadToFile(
            {.host = host, .port = kCloudPort, .path = Utf8ToWide(path), .timeouts = kTestTimeouts}, expected,
            platform::Utf8ToUtf16(target), status, error);
    }
    std::string target;
};

TEST_F(HttpsDownloadTest, Cases) {
    struct Case {
        std::string name;
        std::string path;
        uint64_t expected;
        bool ok;
        uint32_t status;
        std::string error;
        bool fileLeft;
    };
    // Only "exact" leaves a file, and its size must equal the expected bytes. "not_200" succeeds
    // without a file. The two invalid sizes fail before any request, which resets status from its
    // sentinel 7 to 0.
    const std::vector<Case> cases{
        {"exact", "/test/bytes/150000", 150000, true, 200, "", true},
        {"length_differs", "/test/bytes/1000", 999, false, 200, "Content-Length does not match manifest", false},
        {"not_200", "/test/status/404", 10, true, 404, "", false},
        {"no_length", "/test/nolength/1000", 1000, false, 200, "missing or invalid Content-Length", false},
        {"truncated", "/test/truncate/200000", 200000, false, 200, "download size does not match manifest", false},
        {"size_zero", "/test/bytes/1", 0, false, 0, "invalid expected response size", false},
        {"size_2_32", "/test/bytes/1", uint64_t{1} << 32, false, 0, "invalid expected response size", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::DeleteFileAt(target);
        uint32_t status = 7;
        std::string error;
        EXPECT_EQ(Download(c.path, c.expected, status, error), c.ok) << error;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error, c.error);
        const auto size = platform::QueryFileSize(target);
        EXPECT_EQ(size.has_value(), c.fileLeft);
        if (c.fileLeft && size) {
            EXPECT_EQ(*size, c.expected);
        }
    }
}

// A file already at the target makes CreateNew fail. Its contents must survive, since the delete
// runs only for files the call created.
TEST_F(HttpsDownloadTest, ExistingTargetIsLeftUntouched) {
    ASSERT_TRUE(platform::AppendToFile(target, "keep"));
    uint32_t status = 0;
    std::string error;
    EXPECT_FALSE(Download("/test/bytes/10", 10, status, error));
    EXPECT_EQ(error, "failed to create update download file");
    EXPECT_EQ(platform::ReadWholeFile(target).value_or(""), "keep");
}

// The server closes the connection 2 s after the request; the cancel comes once the request has
// reached it. Under Wine a closed handle does not unblock the call, so only the failure is asserted,
// not its promptness.
TEST_F(HttpsTransportTest, CancelFailsTheRequestAndRefusesLaterOnes) {
    const std::string hang = "/test/hang/2000";
    // The per-path count from the test cloud lets the test wait until the server really holds the
    // request before cancelling.
    const int before = TestCloudRequestCount(hang);
    ASSERT_GE(before, 0);
    std::atomic<bool> done{false};
    bool ok = true;
    std::string error;
    std::thread request([&] {
        HttpResponse response;
        ok = HttpsGet({.host = host,
                       .port = kCloudPort,
                       .path = Utf8ToWide(hang),
                       .timeouts = HttpTimeouts{5000, 5000, 5000, 30000}},
                      100, response, error);
        done = true;
    });
    EXPECT_TRUE(Eventually([&] { return TestCloudRequestCount(hang) > before; })) << "the request never arrived";
    EXPECT_FALSE(done) << "the request ended before its cancel";
    CancelAllHttpRequests();
    request.join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());

    HttpResponse response;
    std::string later;
    // While stopping, registration is refused, so a new request fails at the open-request step.
    // RetryRequest then makes no attempt at all.
    EXPECT_FALSE(HttpsGet({.host = host, .port = kCloudPort, .path = u"/test/bytes/1", .timeouts = kTestTimeouts}, 100,
                          response, later));
    EXPECT_EQ(later, "WinHttpOpenRequest");
    int attempts = 0;
    EXPECT_FALSE(RetryRequest([&](int) { return ++attempts, false; }, [](std::chrono::milliseconds) {}));
    EXPECT_EQ(attempts, 0);

    // After resuming, the same request must succeed again.
    ResumeHttpRequests();
    EXPECT_TRUE(HttpsGet({.host = host, .port = kCloudPort, .path = u"/test/bytes/1", .timeouts = kTestTimeouts}, 100,
                         response, later))
        << later;
}

// A request object that only counts how often it was closed.
class CountingRequest : public platform::HttpsRequest {
public:
    bool EnableRevocationCheck() override { return true; }
    bool AddHeaders(std::u16string_view) override { return true; }
    bool Send(std::string_view) override { return true; }
    bool ReceiveResponse() override { return true; }
    bool QueryStatusCode(uint32_t&) override { return true; }
    bool QueryContentLength(uint32_t&) override { return true; }
    bool QueryDataAvailable(uint32_t&) override { return true; }
    bool ReadData(char*, uint32_t, uint32_t&) override { return true; }
    void Close() override { ++closes; }
    uint32_t LastError() const override { return 0; }
    std::atomic<int> closes{0};
};

// Release closes its handle once. Cancel closes the remaining one and empties its state. A release
// after the cancel closes nothing more. A registration during the stop is closed at once and
// refused, and a null handle is refused even after resuming.
TEST(HttpRequestRegistryTest, CancelClosesEachHandleOnceAndReleaseAfterItNothing) {
    auto first = std::make_shared<CountingRequest>();
    auto second = std::make_shared<CountingRequest>();
    auto a = RegisterHttpRequest(first);
    auto b = RegisterHttpRequest(second);
    ASSERT_TRUE(a && b);
    ReleaseRegisteredRequest(b);
    EXPECT_EQ(second->closes, 1);
    CancelAllHttpRequests();
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(GetRequestHandle(a), nullptr);
    ReleaseRegisteredRequest(a);
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(second->closes, 1);

    auto refused = std::make_shared<CountingRequest>();
    EXPECT_EQ(RegisterHttpRequest(refused), nullptr);
    EXPECT_EQ(refused->closes, 1);
    ResumeHttpRequests();
    EXPECT_EQ(RegisterHttpRequest(nullptr), nullptr);
}

// The injected wait records the delays instead of sleeping. Three failures give waits of 1000 and
// 2000 ms, while a success on attempt 2 gives only the first wait.
TEST(RetryRequestTest, AttemptsAndWaits) {
    struct Case {
        std::string name;
        int succeedAt;  // 0: never
        int attempts;
        std::vector<int64_t> waits;
        bool result;
    };
    for (const Case& c : std::vector<Case>{{"always_fails", 0, 3, {1000, 2000}, false},
                                           {"second_succeeds", 2, 2, {1000}, true},
                                           {"first_succeeds", 1, 1, {}, true}}) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        std::vector<int64_t> waits;
        EXPECT_EQ(RetryRequest(
                      [&](int attempt) {
                          EXPECT_EQ(attempt, ++attempts);
                          return attempt == c.succeedAt;
                      },
                      [&](std::chrono::milliseconds wait) { waits.push_back(wait.count()); }),
                  c.result);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(waits, c.waits);
    }
    // An empty attempt function returns false without any attempt.
    EXPECT_FALSE(RetryRequest({}));
}

TEST(NetworkErrorTextTest, Texts) {
    EXPECT_EQ(FormatNetworkError(false, 0), "Network error: No response");
    EXPECT_EQ(FormatNetworkError(true, 404), "Network error: HTTP status 404");
    EXPECT_EQ(FormatNetworkError(true, -1), "Network error: HTTP status -1");
    EXPECT_EQ(FormatExceptionError("bad"), "Exception: bad");
}

}  // namespace
}  // namespace qvsky::service
