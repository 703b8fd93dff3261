// The statistics client against the test cloud: the count's reader, the 900 s and 60 s windows in
// virtual time, the reset, and the stop's cancel.
#include "service/cloud/statistics_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock/clock_fake.h"
#include "service/cloud/https_request_registry.h"
#include "service/cloud/status_api.h"
#include "service/cloud/testing/test_cloud_client.h"
#include "service/common/program_version.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
using testing::TestCloudCommand;

// Each test gets a fresh client on the test cloud, which is reset first so that request counts
// start at zero; without a test cloud host the test is skipped.
class StatisticsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = testing::TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(testing::TestCloudReset());
        client = std::make_unique<StatisticsClient>([this](const std::string& line) { log.push_back(line); },
                                                    [](const std::string&) {}, *found, ProgramVersion(), clock);
    }
    // Lifts the stop's cancel that AfterTheStopsCancelNothingIsAsked sets, before the next test
    // runs.
    void TearDown() override { ResumeHttpRequests(); }

    static int Requests() { return testing::TestCloudRequestCount(status_api::kStatisticsPath); }
    static void Reply(const std::string& body) { ASSERT_TRUE(TestCloudCommand("statistics/reply", body)); }
    static void Fault(const std::string& fault) { ASSERT_TRUE(TestCloudCommand("statistics/fault/" + fault)); }
    bool Logged(const std::string& text) const {
        for (const auto& line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // The fake clock's wall time starts at 1700000000 s; it is declared before client, so it
    // outlives the client that holds a reference to it.
    platform::FakeClock clock{1700000000};
    std::vector<std::string> log;
    std::unique_ptr<StatisticsClient> client;
};

// Zero is a real count, since only the fetch time marks success; 899999 ms is still inside the
// window, and the next 1 ms reaches 900000 and fetches, stamped 1700000000 + 900.
TEST_F(StatisticsClientTest, ACountOfZeroIsKept900Seconds) {
    Reply(R"({"known_threat_count":0,"other":"ignored"})");
    const auto snapshot = client->GetStatistics();
    EXPECT_EQ(snapshot.knownThreatCount, 0u);
    EXPECT_EQ(snapshot.fetchedAtUnixSeconds, 1700000000);
    EXPECT_EQ(client->GetCachedStatistics(), snapshot);
    clock.Advance(899999ms);
    EXPECT_EQ(client->GetStatistics(), snapshot);
    EXPECT_EQ(Requests(), 1);
    clock.Advance(1ms);
    EXPECT_EQ(client->GetStatistics().fetchedAtUnixSeconds, 1700000900);
    EXPECT_EQ(Requests(), 2);
}

// The default reply counts the published entries: three, with the comment line excluded.
TEST_F(StatisticsClientTest, TheDefaultReplyCountsThePublishedBlocklist) {
    ASSERT_TRUE(TestCloudCommand("publish", "192.0.2.1\n2001:db8::1\nexample.com\n# comment\n"));
    EXPECT_EQ(client->GetStatistics().knownThreatCount, 3u);
}

struct RefusedCase {
    std::string name;
    std::string body;
    std::string error;
};

class StatisticsRefusedTest : public StatisticsClientTest, public ::testing::WithParamInterface<RefusedCase> {};

// With no snapshot yet, each refused reply gives zeros after three requests and 3000 ms of virtual
// time.
TEST_P(StatisticsRefusedTest, GivesZerosAfterThreeRequests) {
    Reply(GetParam().body);
    const auto before = clock.Monotonic();
    EXPECT_EQ(client->GetStatistics(), agent_contract::StatisticsSnapshot{});
    EXPECT_EQ(Requests(), 3);
    EXPECT_EQ(clock.Monotonic() - before, 3000ms) << "pauses of 1 s and 2 s";
    EXPECT_TRUE(Logged(GetParam().error));
}

// Each body hits one refusal in ParseKnownThreatCount; for text that is no JSON only the log
// prefix is matched, since the rest is the library's own message.
const RefusedCase kRefusedCases[] = {
    {"negative", R"({"known_threat_count":-1})", "Statistics response contains an invalid known_threat_count"},
    {"fraction", R"({"known_threat_count":12.0})", "Statistics response contains an invalid known_threat_count"},
    {"text", R"({"known_threat_count":"12"})", "Statistics response contains an invalid known_threat_count"},
    {"empty_object", "{}", "Statistics response is missing known_threat_count"},
    {"array", "[]", "Statistics response is missing known_threat_count"},
    {"not_json", "twelve", "StatisticsClient: The statistics reply could not be read: "},
};

INSTANTIATE_TEST_SUITE_P(Table, StatisticsRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& c) { return c.param.name; });

TEST_F(StatisticsClientTest, OnlyStatuses200To299Count) {
    // 304 lies outside 2xx and is refused like 404 and 500; the cloud is reset for each status so
    // each count starts at zero, and with no snapshot every call fetches.
    for (const std::string status : {"304", "404", "500"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(testing::TestCloudReset());
        Fault("status/" + status);
        EXPECT_EQ(client->GetStatistics(), agent_contract::StatisticsSnapshot{});
        EXPECT_EQ(Requests(), 3);
        EXPECT_TRUE(Logged("Network error: HTTP status " + status));
    }
}

// No snapshot means no window: two calls make three attempts each.
TEST_F(StatisticsClientTest, BeforeAnySuccessEveryCallAsks) {
    Fault("status/500");
    client->GetStatistics();
    client->GetStatistics();
    EXPECT_EQ(Requests(), 6);
    EXPECT_EQ(client->GetCachedStatistics(), agent_contract::StatisticsSnapshot{});
}

TEST_F(StatisticsClientTest, AfterAFailureTheOldFiguresServe60Seconds) {
    Reply(R"({"known_threat_count":7})");
    const auto first = client->GetStatistics();
    ASSERT_EQ(first.knownThreatCount, 7u);
    // The 900 s window has run out; the failing fetch makes requests 2 to 4, takes 3 s of pauses,
    // and leaves the first figures in place.
    clock.Advance(900s);
    Fault("status/500");
    EXPECT_EQ(client->GetStatistics(), first);
    EXPECT_EQ(Requests(), 4);
    // The failure was stamped after its pauses' 3 s had passed in virtual time; the window runs
    // from the time read before the fetch.
    clock.Advance(56999ms);
    EXPECT_EQ(client->GetStatistics(), first);
    EXPECT_EQ(Requests(), 4);
    // At 60000 ms after the stamp the 60 s window ends; Fault("none") lifts the status fault, so
    // the fifth request succeeds.
    clock.Advance(1ms);
    Fault("none");
    Reply(R"({"known_threat_count":9})");
    EXPECT_EQ(client->GetStatistics().knownThreatCount, 9u);
    EXPECT_EQ(Requests(), 5);
}

TEST_F(StatisticsClientTest, AResetGivesZerosAndTheNextCallAsks) {
    Reply(R"({"known_threat_count":5})");
    ASSERT_EQ(client->GetStatistics().knownThreatCount, 5u);
    // The reset sends nothing, and the next call fetches even though 900 s have not passed.
    client->ResetCache();
    EXPECT_EQ(client->GetCachedStatistics(), agent_contract::StatisticsSnapshot{});
    EXPECT_EQ(Requests(), 1);
    EXPECT_EQ(client->GetStatistics().knownThreatCount, 5u);
    EXPECT_EQ(Requests(), 2);
}

TEST_F(StatisticsClientTest, AfterTheStopsCancelNothingIsAsked) {
    // Cancelled before the call: no request reaches the cloud, no pause passes, and with nothing
    // cached the result is zeros.
    CancelAllHttpRequests();
    const auto before = clock.Monotonic();
    EXPECT_EQ(client->GetStatistics(), agent_contract::StatisticsSnapshot{});
    EXPECT_EQ(clock.Monotonic(), before);
    EXPECT_EQ(Requests(), 0);
}

}  // namespace
}  // namespace qvsky::service
