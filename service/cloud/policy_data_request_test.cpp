// The policy fetch's classification on its own, the request's form and body dump, and the sync
// cycle's outcomes and texts against the test cloud.
#include "service/cloud/policy_data_request.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/eventually.h"
#include "service/cloud/https_request_registry.h"

#include "service/cloud/testing/policy_data_builder.h"
#include "service/cloud/testing/sync_cycle_fixture.h"
#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service {
namespace {

using agent_contract::SyncState;
// Shorthands for the two outcomes that the fixture's Sync() is compared against below.
constexpr auto kContinue = WorkLoopIterationOutcome::Continue;
constexpr auto kExit = WorkLoopIterationOutcome::Exit;
using testing::PolicyDataBuilder;
using testing::PolicySet;

// Builds the expected hex tail of the dump test; a count of zero or less gives an empty string.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The lists a blocklist of addresses and names gives.
PolicySet SetOf(const std::vector<std::string>& lines) {
    PolicySet set;
    for (const auto& line : lines) {
        if (const auto address = testing::HashOfAddress(line))
            set.ip.insert(*address);
        else
            set.domain.insert(testing::HashOfDomain(line));
    }
    return set;
}

// One row of the classification table: what the fake transport answers (responded, status, body),
// whether a processor is supplied, and the outcome Fetch must give.
struct FetchCase {
    std::string name;
    bool responded;
    uint32_t status;
    std::string body;
    bool withProcessor;
    PolicyFetchOutcome outcome;
};

class PolicyFetchClassifyTest : public ::testing::TestWithParam<FetchCase> {};

// The credential source pads "secret" with spaces, a tab and CRLF, and both the result and the
// credential handed to the transport must be the trimmed "secret".
TEST_P(PolicyFetchClassifyTest, Outcome) {
    const FetchCase& c = GetParam();
    std::string sentCredential;
    DataProcessor processor;
    PolicyFetcher fetcher(
        [] { return " \tsecret \r\n"; },
        [&](const std::string& credential, const std::string&, const std::string&, int64_t, bool) {
            sentCredential = credential;
            // The error text is filled only for a reply that never arrived, as a real transport
            // failure would be.
            return PolicyDataResponse{c.responded, c.status, c.body, c.responded ? "" : "WinHttpSend/Receive"};
        },
        c.withProcessor ? BinaryDataProcessor([&](const std::string& body, BinaryDataOperations& out) {
            return processor.ProcessBinaryDataResponse(body, out);
        })
                        : BinaryDataProcessor(),
        {});
    const PolicyFetchResult result = fetcher.Fetch("id", "1", 0, false);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.credential, "secret");
    EXPECT_EQ(sentCredential, "secret");
    // The unsigned status goes through int32_t, so 0x80000000 reads back as a negative status, the
    // case the status_negative row classifies as NoResponse.
    EXPECT_EQ(result.statusCode, static_cast<int32_t>(c.status));
}

// A well-formed frame holding one domain, shared by the rows that need a body the processor can
// parse.
const std::string kFrame = PolicyDataBuilder(true).AddDomain("example.com").Build();

// Read together, the rows say: no reply gives RequestFailed, status 0 or negative gives
// NoResponse, 199, 400, 404 and an empty 204 give InvalidResponse, 399 with a good frame still
// parses, and a 200 whose body cannot be processed gives ProcessingFailed. The last argument names
// each instance after its row.
INSTANTIATE_TEST_SUITE_P(Table, PolicyFetchClassifyTest,
                         ::testing::ValuesIn(std::vector<FetchCase>{
                             {"not_responded", false, 0, "", true, PolicyFetchOutcome::RequestFailed},
                             {"status_zero", true, 0, kFrame, true, PolicyFetchOutcome::NoResponse},
                             {"status_negative", true, 0x80000000u, kFrame, true, PolicyFetchOutcome::NoResponse},
                             {"no_content", true, 204, "", true, PolicyFetchOutcome::InvalidResponse},
                             {"not_found", true, 404, "missing", true, PolicyFetchOutcome::InvalidResponse},
                             {"status_399_frame", true, 399, kFrame, true, PolicyFetchOutcome::Parsed},
                             {"status_400_frame", true, 400, kFrame, true, PolicyFetchOutcome::InvalidResponse},
                             {"status_199_frame", true, 199, kFrame, true, PolicyFetchOutcome::InvalidResponse},
                             {"bad_frame", true, 200, "no frame", true, PolicyFetchOutcome::ProcessingFailed},
                             {"no_processor", true, 200, kFrame, false, PolicyFetchOutcome::ProcessingFailed},
                         }),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

TEST(PolicyDataFormTest, FieldsInOrderAndEncoded) {
    // Fields come in a fixed order with format=binary fourth; spaces become '+', '&' becomes %26
    // and '/' %2F, the negative since is written as is, and the client description is appended
    // unencoded, bringing its own leading '&'.
    EXPECT_EQ(BuildPolicyDataForm("a b&c", "id/1", -5, "&name=N&version=1&os=W"),
              "client_credential=a+b%26c&agent=id%2F1&changed_at=-5&format=binary&name=N&version=1&os=W");
}

TEST(PolicyDataDumpTest, PrintableUnderTheLimitAsTextElseHex) {
    std::vector<std::string> lines;
    // The dump goes to the verbose callback; the plain log callback is left empty.
    PolicyDataApiClient client({}, [&](const std::string& line) { lines.push_back(line); }, u"h", {});
    // The 9999-byte body is dumped as text and the 10000-byte one not at all, so the limit is
    // exclusive. The control byte forces hex of the first 64 bytes: 61 62 01 for "ab\x01", then 61
    // 'z' bytes as 7A, in uppercase.
    const struct {
        std::string name;
        std::string body;
        std::string expectedEnd;  // empty: no dump
    } cases[] = {
        {"printable_9999", std::string(9999, 'x'), std::string(9999, 'x')},
        {"printable_10000", std::string(10000, 'x'), ""},
        {"control_byte", std::string("ab\x01") + std::string(100, 'z'), "616201" + Repeat("7A", 61)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        client.DumpResponseBody(PolicyDataResponse{true, 200, c.body, ""});
        // An empty expected tail means the body must produce no line at all.
        if (c.expectedEnd.empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // Only the tail of the line is compared, since a prefix may come before the dumped body;
        // this assert keeps substr from being called on a shorter line.
        ASSERT_GE(lines[0].size(), c.expectedEnd.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - c.expectedEnd.size()), c.expectedEnd);
    }
}

// Sync cycles run against the test cloud; SetUp stops early when the fixture skips itself, and
// otherwise points the driver at a recording client so the driver's received items can be counted.
class SyncCycleTest : public testing::SyncCycleFixture {
protected:
    void SetUp() override {
        SyncCycleFixture::SetUp();
        if (IsSkipped()) return;
        driver = recording;
    }
    // Publishes a newline-separated blocklist to the test cloud; a failed command ends the test.
    void Publish(const std::string& blocklist) { ASSERT_TRUE(testing::TestCloudCommand("publish", blocklist)); }
    // Collects the cache's address and domain tables into one PolicySet so whole sets can be
    // compared.
    PolicySet CacheSet() const {
        PolicySet set;
        for (const auto& e : IpTable()) set.ip.insert(e);
        for (const auto& e : DomainTable()) set.domain.insert(e);
        return set;
    }
    // The test cloud gives back the last data form one field per line, so the checks search for
    // "field=value" followed by a newline.
    std::string LastForm() {
        std::string form;
        EXPECT_TRUE(testing::TestCloudCommand("data/last-form", {}, &form));
        return form;
    }
    std::shared_ptr<agent_contract::testing::RecordingEnforcementClient> recording =
        std::make_shared<agent_contract::testing::RecordingEnforcementClient>();
};

// The first cycle starts with no update time, so it asks with changed_at=0 for the whole list; the
// second asks with the time the first stamped.
TEST_F(SyncCycleTest, ResetThenIncrementalReachCacheAndDriver) {
    Publish("203.0.113.7\nblocked.example\nads.example\n");
    ASSERT_EQ(Sync(), kContinue);
    EXPECT_EQ(state, SyncState::Succeeded);
    EXPECT_EQ(text, "Sync completed");
    const std::string form = LastForm();
    EXPECT_NE(form.find("changed_at=0\n"), std::string::npos) << form;
    EXPECT_NE(form.find("agent=" + std::string(testing::kTestIdentity) + "\n"), std::string::npos);
    EXPECT_NE(form.find("version=4.0.6.0\n"), std::string::npos);
    EXPECT_EQ(CacheSet().domain.size(), 2u);
    EXPECT_EQ(CacheSet().ip.size(), 1u);
    EXPECT_EQ(recording->domainItems.size(), 2u);
    // Kept so the second request can be checked to carry exactly this since value.
    const int64_t firstTime = times.lastTime;
    EXPECT_GT(firstTime, 0);

    Publish("203.0.113.7\n198.51.100.1\nblocked.example\nnew.example\n");
    ASSERT_EQ(Sync(), kContinue);
    EXPECT_EQ(text, "Sync completed");
    EXPECT_NE(LastForm().find("changed_at=" + std::to_string(firstTime) + "\n"), std::string::npos);
    // The second list adds an address and new.example and drops ads.example, so an exact match
    // shows the removal reached the cache as well as the additions.
    const PolicySet expected = SetOf({"203.0.113.7", "198.51.100.1", "blocked.example", "new.example"});
    EXPECT_EQ(CacheSet().ip, expected.ip);
    EXPECT_EQ(CacheSet().domain, expected.domain);
}

// No driver device (none installed, as under Wine): the reply still reaches the cache.
TEST_F(SyncCycleTest, WithoutADriverTheCacheIsStillUpdated) {
    // With no driver the cycle still succeeds and fills the cache, and the driver is never marked
    // as populated.
    driver = nullptr;
    Publish("198.51.100.9\nnodriver.example\n");
    ASSERT_EQ(Sync(), kContinue);
    EXPECT_EQ(state, SyncState::Succeeded);
    EXPECT_EQ(text, "Sync completed");
    EXPECT_EQ(CacheSet().ip, SetOf({"198.51.100.9"}).ip);
    EXPECT_EQ(CacheSet().domain, SetOf({"nodriver.example"}).domain);
    EXPECT_FALSE(flags.enforcementPopulated);
}

TEST_F(SyncCycleTest, FailedRepliesReportTheirTextAndLeaveTheCache) {
    Publish("keep.example\n");
    // A first good sync fills the cache so each failure below can be checked to leave it
    // unchanged.
    ASSERT_EQ(Sync(), kContinue);
    const PolicySet before = CacheSet();
    const struct {
        std::string fault;
        std::string text;
    } cases[] = {
        {"status/404", "Invalid API response (status: 404)"},
        {"status/500", "Invalid API response (status: 500)"},
        {"empty/204", "Invalid API response (status: 204)"},
        {"bad-frame", "Failed to process binary data response"},
        // WinHTTP under Wine ends a cut body without an error; the frame check then refuses it.
        {"truncated", "API request interrupted|Failed to process binary data response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(testing::TestCloudCommand("data/fault/" + c.fault));
        ASSERT_EQ(Sync(), kContinue);
        // Each failed cycle reports its state once.
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(state, SyncState::Failed);
        // Both strings are wrapped in bars so the reported text must equal one whole alternative,
        // not just a piece of one.
        EXPECT_NE(("|" + c.text + "|").find("|" + text + "|"), std::string::npos) << text;
        EXPECT_EQ(CacheSet().domain, before.domain);
    }
    // With faults off, a rejected credential surfaces as the cloud's 401 status.
    credential = "wrong";
    ASSERT_TRUE(testing::TestCloudCommand("data/fault/none"));
    ASSERT_EQ(Sync(), kContinue);
    EXPECT_EQ(text, "Invalid API response (status: 401)");
}

TEST_F(SyncCycleTest, WrongDigestIsReportedAsAFailure) {
    Publish("one.example\n");
    ASSERT_TRUE(testing::TestCloudCommand("data/fault/wrong-digest"));
    ASSERT_EQ(Sync(), kContinue);
    EXPECT_EQ(state, SyncState::Failed);
    EXPECT_EQ(text, "Failed to process binary data response");
    // Matches the tracker's failed path, which clears the update time.
    EXPECT_EQ(times.lastTime, 0);  // the next request asks for everything again
}

// The test cloud is told to hold back its answer so the request is still waiting when the stop
// arrives.
TEST_F(SyncCycleTest, StopDuringTheRequestReturnsOneWithoutAReport) {
    ASSERT_TRUE(testing::TestCloudCommand("data/fault/stall/0/1500"));
    // The stop comes once the request has reached the cloud, which holds its answer back.
    std::thread canceller([this] {
        // Waits until the test cloud has counted a request on the data path, then requests the
        // stop and cancels every pending HTTP request, which ends the cycle with Exit.
        EXPECT_TRUE(platform::test::Eventually([] { return testing::TestCloudRequestCount("/v4/client/data") > 0; }));
        stop = true;
        CancelAllHttpRequests();
    });
    EXPECT_EQ(Sync(), kExit);
    canceller.join();
    // Requests are resumed, the stop cleared and the fault removed so later tests start from a
    // working cloud.
    ResumeHttpRequests();
    EXPECT_EQ(reports, 0);
    stop = false;
    ASSERT_TRUE(testing::TestCloudCommand("data/fault/none"));
}

// A stop requested before the cycle gives Exit with no state reported; only these two are checked.
TEST_F(SyncCycleTest, StopBeforeTheCycleSendsNothing) {
    stop = true;
    EXPECT_EQ(Sync(), kExit);
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace qvsky::service
