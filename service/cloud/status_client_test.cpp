// The status client against the test cloud: the reply readers and pause policy, the 30 s cache in
// virtual time, the form with its health field, and the stop's cancel. Retry pauses run on the
// fake clock, so a failing query costs three exchanges and no real waiting.
#include "service/cloud/status_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock/clock_fake.h"
#include "service/cloud/https_request_registry.h"
#include "service/cloud/status_api.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/cloud/testing/test_cloud_client.h"
#include "service/common/program_version.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
using testing::kTestCredential;
using testing::kTestIdentity;
using testing::TestCloudCommand;
using testing::TestCloudRequestCount;

// A report that converts to JSON; AnInvalidReportLeavesTheHealthFieldOut shows that a zero capture
// time makes the conversion fail.
ClientHealthReport SampleReport() {
    ClientHealthReport report;
    report.capturedAt = 1700000100;
    report.protectionState = agent_contract::ProtectionState::Protected;
    report.enforcementAvailable = true;
    report.policySyncState = agent_contract::SyncState::Succeeded;
    report.lastPolicySyncAt = 1700000050;
    report.lastSuccessfulPolicySyncAt = 1700000050;
    report.updateState = agent_contract::UpdateState::Current;
    report.loggedOnSessions = 1;
    report.runningSessions = 1;
    return report;
}

// As in the statistics fixture, the test cloud is reset and its requests are counted on the status
// path; the client's provider returns the fixture's report, read at every query, so a test may
// change it before querying.
class StatusClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = testing::TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(testing::TestCloudReset());
        client = std::make_unique<StatusClient>([this](const std::string& line) { log.push_back(line); },
                                                [](const std::string&) {}, [this] { return report; }, *found,
                                                ProgramVersion(), clock);
    }
    // Lifts a cancel left behind by AfterTheStopsCancelAQueryFailsAtOnce.
    void TearDown() override { ResumeHttpRequests(); }

    static int Exchanges() { return TestCloudRequestCount(status_api::kStatusPath); }
    // The defaults get outcome 1 from the test cloud, while another credential gets 401, as
    // OtherTextsOrAResetSendANewRequest shows.
    CloudStatusResult Query(const std::string& credential = kTestCredential,
                            const std::string& identity = kTestIdentity) {
        return client->QueryStatus(credential, identity);
    }
    bool Logged(const std::string& text) const {
        for (const auto& line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Declared before client, so the clock and the report outlive the client that refers to them.
    platform::FakeClock clock;
    ClientHealthReport report = SampleReport();
    std::vector<std::string> log;
    std::unique_ptr<StatusClient> client;
};

// Construction fails before any request is sent: an empty provider throws std::invalid_argument.
TEST_F(StatusClientTest, AnEmptyProviderFailsConstruction) {
    EXPECT_THROW(StatusClient({}, {}, ClientHealthReportProvider{}, u"localhost", ProgramVersion(), clock),
                 std::invalid_argument);
}

// One reply and what the result must hold after it; the defaults match a reply with no policy, as
// the no_policy row shows.
struct ReplyCase {
    std::string name;
    std::string reply;    // the reply body
    uint32_t status = 0;  // a status fault; 0: none
    uint32_t outcome = 1;
    std::string error{};  // the whole error text of a failure
    bool policyPresent = false;
    bool allowed = true;
    uint32_t maximum = 604800;
    bool indefinite = true;
    bool deadlinePresent = false;
    int64_t deadline = 0;
};

// Wraps the given members in a protection_pause_policy object.
std::string Policy(const std::string& members) { return R"({"protection_pause_policy":{)" + members + "}}"; }

// The start of an error text from a reply field check, as FormatExceptionError renders the
// exception.
const std::string kField = "Exception: Status reply field ";

// When user_pause_allowed is false, the maximum reads as 0 and indefinite as false whatever the
// reply says. A null maximum keeps 604800, while a null paused_until reads as a present deadline
// of 0. -1 is the only negative deadline accepted. 4294967295 is the largest maximum taken and
// 4294967296 is refused, as is 2^63 for the deadline. A 302 reply is read because the client
// accepts both 2xx and 3xx.
const ReplyCase kReplyCases[] = {
    {.name = "no_policy", .reply = R"({"health_accepted":true})"},
    {.name = "null_policy", .reply = R"({"protection_pause_policy":null})"},
    {.name = "empty_policy", .reply = Policy(""), .policyPresent = true},
    {.name = "full_policy",
     .reply = Policy(R"("user_pause_allowed":true,"max_pause_seconds":3600,"indefinite_pause_allowed":false,)"
                     R"("paused_until":1700003600)"),
     .policyPresent = true,
     .maximum = 3600,
     .indefinite = false,
     .deadlinePresent = true,
     .deadline = 1700003600},
    {.name = "not_allowed_3600",
     .reply = Policy(R"("user_pause_allowed":false,"max_pause_seconds":3600,"indefinite_pause_allowed":true)"),
     .policyPresent = true,
     .allowed = false,
     .maximum = 0,
     .indefinite = false},
    {.name = "maximum_4294967295",
     .reply = Policy(R"("max_pause_seconds":4294967295)"),
     .policyPresent = true,
     .maximum = 4294967295u},
    {.name = "maximum_null_default", .reply = Policy(R"("max_pause_seconds":null)"), .policyPresent = true},
    {.name = "maximum_minus_5",
     .reply = Policy(R"("max_pause_seconds":-5)"),
     .outcome = 6,
     .error = kField + "max_pause_seconds must be non-negative"},
    {.name = "maximum_4294967296",
     .reply = Policy(R"("max_pause_seconds":4294967296)"),
     .outcome = 6,
     .error = kField + "max_pause_seconds is outside the supported range"},
    {.name = "maximum_2_5",
     .reply = Policy(R"("max_pause_seconds":2.5)"),
     .outcome = 6,
     .error = kField + "max_pause_seconds must be integer"},
    {.name = "maximum_text",
     .reply = Policy(R"("max_pause_seconds":"60")"),
     .outcome = 6,
     .error = kField + "max_pause_seconds must be integer"},
    {.name = "allowed_null",
     .reply = Policy(R"("user_pause_allowed":null)"),
     .outcome = 6,
     .error = kField + "user_pause_allowed must be boolean"},
    {.name = "indefinite_number",
     .reply = Policy(R"("indefinite_pause_allowed":1)"),
     .outcome = 6,
     .error = kField + "indefinite_pause_allowed must be boolean"},
    {.name = "deadline_minus_1",
     .reply = Policy(R"("paused_until":-1)"),
     .policyPresent = true,
     .deadlinePresent = true,
     .deadline = -1},
    {.name = "deadline_null_is_zero",
     .reply = Policy(R"("paused_until":null)"),
     .policyPresent = true,
     .deadlinePresent = true,
     .deadline = 0},
    {.name = "deadline_minus_2",
     .reply = Policy(R"("paused_until":-2)"),
     .outcome = 6,
     .error = kField + "paused_until must be -1 or non-negative"},
    {.name = "deadline_2_pow_63",
     .reply = Policy(R"("paused_until":9223372036854775808)"),
     .outcome = 6,
     .error = kField + "paused_until is outside the supported range"},
    {.name = "deadline_fraction",
     .reply = Policy(R"("paused_until":1.0)"),
     .outcome = 6,
     .error = kField + "paused_until must be integer"},
    {.name = "policy_array",
     .reply = R"({"protection_pause_policy":[]})",
     .outcome = 6,
     .error = "Exception: Status reply protection_pause_policy field must be an object"},
    {.name = "acknowledgement_text",
     .reply = R"({"health_accepted":"true"})",
     .outcome = 6,
     .error = "Exception: Status reply health acknowledgement must be boolean"},
    {.name = "acknowledgement_false", .reply = R"({"health_accepted":false})"},
    {.name = "redirect_302_is_read",
     .reply = Policy(R"("paused_until":-1)"),
     .status = 302,
     .policyPresent = true,
     .deadlinePresent = true,
     .deadline = -1},
    {.name = "status_400",
     .reply = R"({"health_accepted":true})",
     .status = 400,
     .outcome = 6,
     .error = "Network error: HTTP status 400"},
    {.name = "status_500", .reply = R"({})", .status = 500, .outcome = 6, .error = "Network error: HTTP status 500"},
};

// Runs the table above as one named test per row.
class StatusReplyTest : public StatusClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(StatusReplyTest, ReadsTheReplyOrFailsAfterThreeExchanges) {
    const ReplyCase& c = GetParam();
    ASSERT_TRUE(TestCloudCommand("status/reply", c.reply));
    // A status fault makes the test cloud answer with that status, carrying the configured reply
    // as its body.
    if (c.status) {
        ASSERT_TRUE(TestCloudCommand("status/fault/status/" + std::to_string(c.status)));
    }
    const CloudStatusResult result = Query();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.accepted, c.outcome == 1);
    EXPECT_EQ(result.errorText, c.error);
    // A failure costs three exchanges because every attempt fails in the same way.
    EXPECT_EQ(Exchanges(), c.outcome == 1 ? 1 : 3);
    // A failed read leaves the defaults, whatever part of the reply was read before the fault.
    EXPECT_EQ(result.pausePolicyPresent, c.policyPresent);
    EXPECT_EQ(result.userPauseAllowed, c.allowed);
    EXPECT_EQ(result.maxPauseSeconds, c.maximum);
    EXPECT_EQ(result.indefinitePauseAllowed, c.indefinite);
    EXPECT_EQ(result.cloudPauseDeadlinePresent, c.deadlinePresent);
    EXPECT_EQ(result.cloudPauseDeadline, c.deadline);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& c) { return c.param.name; });

// Failures outside the reply readers: text that is no JSON throws in the parse, and a stall gives
// no reply; both end as outcome 6 after three exchanges.
TEST_F(StatusClientTest, FailuresWithoutAReadableReply) {
    struct Case {
        std::string name, reply, fault, error;
    };
    const Case cases[] = {
        {"not_json", "this is no JSON", "none", "Exception: "},
        // The cloud closes the connection without a reply.
        {"stall", "{}", "stall/300", "Network error: No response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testing::TestCloudReset());
        // The reset is needed because the first case's failure is cached under the same credential
        // and would otherwise serve the second case.
        client->ResetCache();
        ASSERT_TRUE(TestCloudCommand("status/reply", c.reply));
        ASSERT_TRUE(TestCloudCommand("status/fault/" + c.fault));
        const auto before = clock.Monotonic();
        const CloudStatusResult result = Query();
        EXPECT_EQ(result.outcome, 6u);
        // rfind at position 0 checks only a prefix, since the parse error's own text follows
        // "Exception: ".
        EXPECT_EQ(result.errorText.rfind(c.error, 0), 0u) << result.errorText;
        EXPECT_EQ(Exchanges(), 3);
        // Two retry pauses, 1 s and 2 s, in virtual time.
        EXPECT_EQ(clock.Monotonic() - before, 3000ms);
    }
}

TEST_F(StatusClientTest, AFalseAcknowledgementOnlyWarns) {
    // The outcome stays 1; only a log line containing "did not acknowledge" records the refusal.
    ASSERT_TRUE(TestCloudCommand("status/reply", R"({"health_accepted":false})"));
    EXPECT_EQ(Query().outcome, 1u);
    EXPECT_TRUE(Logged("did not acknowledge"));
}

TEST_F(StatusClientTest, TheFormCarriesTheFieldsAndTheHealthReport) {
    ASSERT_EQ(Query().outcome, 1u);
    std::string form, health;
    // The test cloud lists the decoded form one field per line, so each value is matched up to its
    // newline.
    ASSERT_TRUE(TestCloudCommand("status/last-form", {}, &form));
    EXPECT_NE(form.find("client_credential=test-credential\n"), std::string::npos) << form;
    EXPECT_NE(form.find(std::string("agent=") + kTestIdentity + "\n"), std::string::npos) << form;
    EXPECT_NE(form.find("format=json\n"), std::string::npos) << form;
    EXPECT_NE(form.find(std::string("version=") + ProgramVersion() + "\n"), std::string::npos) << form;
    EXPECT_NE(form.find("os="), std::string::npos) << form;
    ASSERT_TRUE(TestCloudCommand("status/last-health", {}, &health));
    // The health field arrives exactly as ClientHealthReportToJson wrote it, so the
    // percent-encoding round-trips.
    EXPECT_EQ(health, ClientHealthReportToJson(report));
}

TEST_F(StatusClientTest, AnInvalidReportLeavesTheHealthFieldOut) {
    // A zero capture time makes the conversion throw, so the query still succeeds but without a
    // health field.
    report.capturedAt = 0;
    EXPECT_EQ(Query().outcome, 1u);
    // health starts as "stale", so the empty answer proves the test cloud returned it.
    std::string form, health = "stale";
    ASSERT_TRUE(TestCloudCommand("status/last-form", {}, &form));
    EXPECT_EQ(form.find("health="), std::string::npos) << form;
    ASSERT_TRUE(TestCloudCommand("status/last-health", {}, &health));
    EXPECT_EQ(health, "");
    EXPECT_TRUE(Logged("Client health capture time is invalid"));
}

TEST_F(StatusClientTest, AThrowingProviderLeavesTheHealthFieldOut) {
    // A separate client whose provider throws; SetUp has already skipped the test when no test
    // cloud exists, so TestCloudHost() has a value here.
    StatusClient throwing([this](const std::string& line) { log.push_back(line); }, {},
                          []() -> ClientHealthReport { throw std::runtime_error("launcher state unreadable"); },
                          *testing::TestCloudHost(), ProgramVersion(), clock);
    EXPECT_EQ(throwing.QueryStatus(kTestCredential, kTestIdentity).outcome, 1u);
    EXPECT_TRUE(Logged("launcher state unreadable"));
}

TEST_F(StatusClientTest, OneRequestPer30SecondsForTheSameTexts) {
    EXPECT_EQ(Query().outcome, 1u);
    // The credential is compared trimmed.
    EXPECT_EQ(Query("  " + std::string(kTestCredential) + "\r\n").outcome, 1u);
    EXPECT_EQ(Exchanges(), 1);
    // 29999 ms after the store the cache still serves; 1 ms later, 30000 is not below the window,
    // and a second request goes out.
    clock.Advance(29999ms);
    Query();
    EXPECT_EQ(Exchanges(), 1);
    clock.Advance(1ms);
    Query();
    EXPECT_EQ(Exchanges(), 2);
}

TEST_F(StatusClientTest, AFailureIsCachedToo) {
    // A refusal is stored just like a success, error text included.
    ASSERT_TRUE(TestCloudCommand("status/fault/status/500"));
    EXPECT_EQ(Query().outcome, 6u);
    const CloudStatusResult again = Query();
    EXPECT_EQ(again.outcome, 6u);
    EXPECT_EQ(again.errorText, "Network error: HTTP status 500");
    // Three exchanges of the first query; the second one was served from the cache.
    EXPECT_EQ(Exchanges(), 3);
}

TEST_F(StatusClientTest, OtherTextsOrAResetSendANewRequest) {
    // Request 1 caches the default texts.
    Query();
    // Another credential: the test cloud refuses it, three exchanges.
    EXPECT_EQ(Query("another-credential").errorText, "Network error: HTTP status 401");
    EXPECT_EQ(Exchanges(), 4);
    // The 401 failure replaced the single cache slot; a new identity sends request 5, its repeat
    // is served from the cache, and after the reset request 6 goes out.
    const std::string otherIdentity(64, 'a');
    EXPECT_EQ(Query(kTestCredential, otherIdentity).outcome, 1u);
    EXPECT_EQ(Exchanges(), 5);
    EXPECT_EQ(Query(kTestCredential, otherIdentity).outcome, 1u);
    EXPECT_EQ(Exchanges(), 5);
    client->ResetCache();
    Query(kTestCredential, otherIdentity);
    EXPECT_EQ(Exchanges(), 6);
}

TEST_F(StatusClientTest, AnEmptyCredentialIsNeverCached) {
    // " " trims to empty, so the cloud refuses it with 401 after three exchanges; nothing is
    // stored, so the second query sends three more.
    EXPECT_EQ(Query(" ").errorText, "Network error: HTTP status 401");
    EXPECT_EQ(Query(" ").errorText, "Network error: HTTP status 401");
    EXPECT_EQ(Exchanges(), 6);
}

TEST_F(StatusClientTest, AfterTheStopsCancelAQueryFailsAtOnce) {
    // With the stop cancelled no attempt starts, so PostStatusForm turns the empty result into "No
    // response", and no pause passes.
    CancelAllHttpRequests();
    const auto before = clock.Monotonic();
    const CloudStatusResult result = Query();
    EXPECT_EQ(result.outcome, 6u);
    EXPECT_EQ(result.errorText, "Network error: No response");
    EXPECT_EQ(clock.Monotonic(), before) << "no retry pause";
    EXPECT_EQ(Exchanges(), 0);
}

}  // namespace
}  // namespace qvsky::service
