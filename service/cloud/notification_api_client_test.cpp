// The notification client on a scripted transport in virtual time.
#include "service/cloud/notification_api_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/clock/clock_fake.h"
#include "service/cloud/https_request_registry.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Everything the scripted transport receives, kept in sent_ so that a case can check the path,
// headers, body, timeouts and byte limit.
struct SentRequest {
    std::u16string path;
    HttpHeaderList headers;
    std::string body;
    HttpTimeouts timeouts;
    uint32_t byteLimit = 0;
};

// nlohmann::json dumps an object with its keys sorted and without spaces, so the element reads the
// same on every run. The keys "1" and "2" become the record key "1_2".
std::string Found(const std::string& h1, const std::string& h2, const std::string& country,
                  const std::string& address = "203.0.113.5") {
    return Json{{"state", "found"},          {"h1", h1},           {"h2", h2},          {"address", address},
                {"hostname", "bad.example"}, {"reason", "Listed"}, {"country", country}}
        .dump();
}

class NotificationApiClientTest : public testing::Test {
protected:
    // CancelAllHttpRequests acts on a registry the client shares, so a cancel left in place would
    // make later cases fail without sending anything.
    void TearDown() override { ResumeHttpRequests(); }

    // The default credential has spaces around it, and the headers test expects it trimmed in the
    // Authorization header.
    bool Resolve(const std::vector<_HASH_ENTRY>& pairs, BlockedItemDetailsMap& out,
                 const std::string& credential = " secret-credential ", const std::string& identity = "identity") {
        return client_.ResolveNotifications(credential, identity, pairs, out);
    }

    // Moving one second ahead keeps each call clear of the throttle. Every reply case asks for
    // pairs {1,2} and {3,4}, so the answers can only use the keys "1_2" and "3_4".
    bool ResolveWithReply(std::string body, uint32_t status = 200) {
        replyBody_ = std::move(body);
        replyStatus_ = status;
        clock_.Advance(1s);
        answers_.clear();
        return Resolve({{1, 2}, {3, 4}}, answers_);
    }

    platform::FakeClock clock_;
    std::vector<SentRequest> sent_;
    // An empty results array counts as a successful reply with no records.
    std::string replyBody_ = R"({"results":[]})";
    uint32_t replyStatus_ = 200;
    bool transportOk_ = true;
    std::vector<std::string> logLines_;
    BlockedItemDetailsMap answers_;
    // Declared last, so that clock_, sent_ and the reply fields it uses are built before it.
    NotificationApiClient client_{
        [this](const std::string& line) { logLines_.push_back(line); },
        {},
        u"cloud.test",
        clock_,
        [this](const HttpsRequestParameters& request, const std::string& body, uint32_t byteLimit,
               HttpResponse& response, std::string& error) {
            // The request is recorded even when the transport fails, so sent_ counts every attempt
            // that reached the transport.
            sent_.push_back({request.path, request.headers, body, request.timeouts, byteLimit});
            if (!transportOk_) {
                error = "connect failed";
                return false;
            }
            response.statusCode = replyStatus_;
            response.body = replyBody_;
            return true;
        }};
};

TEST_F(NotificationApiClientTest, FormatsTheKeyAsUnsignedDecimals) {
    EXPECT_EQ(FormatHashPairKey(1, 2), "1_2");
    // The largest uint64_t prints in full, with no sign and no scientific form.
    EXPECT_EQ(FormatHashPairKey(18446744073709551615ull, 0), "18446744073709551615_0");
}

TEST_F(NotificationApiClientTest, SendsTheHeadersAndTheCompactBodyInKeyOrder) {
    BlockedItemDetailsMap out;
    ASSERT_TRUE(Resolve({{18446744073709551615ull, 2}, {3, 4}}, out));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].path, u"/v4/client/notification");
    const HttpHeaderList expected = {{"User-Agent", "QVSkyAPI/4.0.6.0"},
                                     {"Authorization", "secret-credential"},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "application/json"}};
    EXPECT_EQ(sent_[0].headers, expected);
    // The keys come in sorted order, and the hashes go out as decimal strings, not as JSON
    // numbers.
    EXPECT_EQ(sent_[0].body,
              R"({"client":"qvsky-agent","device":"identity","hashes":[{"h1":"18446744073709551615","h2":"2"},)"
              R"({"h1":"3","h2":"4"}],"version":"4.0.6.0"})");
    // Both timeouts are kNotificationTimeoutMs, and the byte limit is kNotificationByteLimit.
    EXPECT_EQ(sent_[0].timeouts.resolve, 5000);
    EXPECT_EQ(sent_[0].timeouts.receive, 5000);
    EXPECT_EQ(sent_[0].byteLimit, 4'194'304u);
    EXPECT_EQ(client_.RequestCount(), 1u);
}

TEST_F(NotificationApiClientTest, ThrottlesRequestsLessThanFiftyMillisecondsApart) {
    BlockedItemDetailsMap out;
    EXPECT_TRUE(Resolve({{1, 2}}, out));  // the first request is never held back
    clock_.Advance(10ms);
    // At 10 ms after the last sent request the call is refused without sending.
    EXPECT_FALSE(Resolve({{1, 2}}, out));
    EXPECT_EQ(sent_.size(), 1u);
    clock_.Advance(39ms);
    // At 49 ms it is still refused. If the refused calls had restarted the wait, the call at 50 ms
    // would also fail, so a throttled call leaves lastRequest_ as it was.
    EXPECT_FALSE(Resolve({{1, 2}}, out));
    clock_.Advance(1ms);
    EXPECT_TRUE(Resolve({{1, 2}}, out));
    EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(NotificationApiClientTest, AnEmptyListAsksNothingAndLeavesTheThrottleAlone) {
    // out starts with a stale entry to show that it gets cleared even when nothing is asked.
    BlockedItemDetailsMap out{{"stale", {}}};
    EXPECT_TRUE(Resolve({}, out));
    EXPECT_TRUE(out.empty());
    // Runs at the same fake time with no advance, so the empty call must not have started the
    // throttle.
    EXPECT_TRUE(Resolve({{1, 2}}, out));
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(NotificationApiClientTest, AMissingCredentialOrIdentityStillStartsTheThrottle) {
    BlockedItemDetailsMap out;
    // A credential of only spaces is empty after trimming, so the call is refused without sending.
    // Unlike a throttled call, it still starts the 50 ms wait.
    EXPECT_FALSE(Resolve({{1, 2}}, out, "  ", "identity"));
    EXPECT_FALSE(Resolve({{1, 2}}, out, "credential", "identity"));  // throttled by the refused call
    clock_.Advance(50ms);
    // An identity of only spaces is refused in the same way.
    EXPECT_FALSE(Resolve({{1, 2}}, out, "credential", " "));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(client_.RequestCount(), 0u);
}

TEST_F(NotificationApiClientTest, AfterTheStopsCancelNoRequestGoesOut) {
    CancelAllHttpRequests();
    BlockedItemDetailsMap out;
    EXPECT_FALSE(Resolve({{1, 2}}, out));
    EXPECT_TRUE(sent_.empty());
}

TEST_F(NotificationApiClientTest, TransportFailuresAndStatusesOtherThan200Fail) {
    transportOk_ = false;
    EXPECT_FALSE(ResolveWithReply(R"({"results":[]})"));
    transportOk_ = true;
    EXPECT_FALSE(ResolveWithReply(R"({"results":[]})", 201));
    EXPECT_FALSE(ResolveWithReply(R"({"results":[]})", 500));
    EXPECT_TRUE(ResolveWithReply(R"({"results":[]})", 200));
}

struct ReplyCase {
    std::string name;
    std::string body;
    bool ok;
    // The keys show which pairs were accepted at all. An empty map means that every record was
    // dropped, not that only its country was blanked.
    std::map<std::string, std::string> countries;  // key -> stored country
};

class NotificationReplyTest : public NotificationApiClientTest, public testing::WithParamInterface<ReplyCase> {};

// Every accepted answer must also be in the cache, and must be equal to what was returned.
TEST_P(NotificationReplyTest, AcceptsOnlyRecordsWithinTheLimits) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(ResolveWithReply(c.body), c.ok);
    std::map<std::string, std::string> countries;
    for (const auto& [key, details] : answers_) {
        countries[key] = details.countryCode;
        BlockedItemDetails cached;
        EXPECT_TRUE(client_.LookupRecord(key, cached)) << key;
        EXPECT_EQ(cached, details);
    }
    EXPECT_EQ(countries, c.countries);
}

std::string Results(const std::vector<std::string>& elements) {
    std::string body = R"({"results":[)";
    for (size_t i = 0; i < elements.size(); ++i) body += (i ? "," : "") + elements[i];
    return body + "]}";
}

// A bad country drops the whole record: "XX", a digit, three letters, a number, or no country at
// all. A record with an address of 45 bytes is kept and one with 46 is dropped. Elements of the
// wrong type or state are skipped without failing the call, but a body with neither shape, or with
// results that are not an array, fails.
const std::vector<ReplyCase> kReplyCases = {
    {"TwoFound", Results({Found("1", "2", "SE"), Found("3", "4", "")}), true, {{"1_2", "SE"}, {"3_4", ""}}},
    {"CountryTrimmedAndUpperCased", Results({Found("1", "2", " se ")}), true, {{"1_2", "SE"}}},
    {"CountryXX", Results({Found("1", "2", "XX")}), true, {}},
    {"CountryLetterAndDigit", Results({Found("1", "2", "S1")}), true, {}},
    {"CountryThreeLetters", Results({Found("1", "2", "SWE")}), true, {}},
    {"CountryNotAString",
     Results({R"({"state":"found","h1":"1","h2":"2","address":"a","hostname":"h","reason":"r","country":5})"}),
     true,
     {}},
    {"CountryMissing",
     Results({R"({"state":"found","h1":"1","h2":"2","address":"a","hostname":"h","reason":"r"})"}),
     true,
     {}},
    {"Address45Bytes", Results({Found("1", "2", "SE", std::string(45, 'a'))}), true, {{"1_2", "SE"}}},
    {"Address46Bytes", Results({Found("1", "2", "SE", std::string(46, 'a'))}), true, {}},
    {"OneBadElementKeepsTheGoodOnes",
     Results({R"("text")", R"({"state":3})", R"({"state":"found","h1":1,"h2":"2"})", Found("3", "4", "SE"),
              R"({"state":"error","message":"unknown"})", R"({"state":"missing"})"}),
     true,
     {{"3_4", "SE"}}},
    {"SingleShapeAnswersForTheFirstPair",
     R"({"address":"203.0.113.5","hostname":"","reason":"Listed","country":"DE"})",
     true,
     {{"1_2", "DE"}}},
    {"NeitherShape", R"({"other":1})", false, {}},
    {"ResultsNotAnArray", R"({"results":{}})", false, {}},
    {"NotJson", "<html>", false, {}},
};

INSTANTIATE_TEST_SUITE_P(Replies, NotificationReplyTest, testing::ValuesIn(kReplyCases),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

TEST_F(NotificationApiClientTest, AnUnreadableBodyIsLoggedCutToFiveHundredBytes) {
    // 600 bytes that are not JSON, so ReadReply cannot read them and the body is logged.
    EXPECT_FALSE(ResolveWithReply(std::string(600, 'x')));
    const std::string& last = logLines_.back();
    // The logged copy holds 500 of the bytes but not 501, which is the kNotificationBodyLogLimit
    // cut.
    EXPECT_NE(last.find(std::string(500, 'x')), std::string::npos);
    EXPECT_EQ(last.find(std::string(501, 'x')), std::string::npos);
}

TEST_F(NotificationApiClientTest, ARecordLivesForLessThanThreeHundredSeconds) {
    // Both records are stored at the same fake time.
    client_.StoreRecord("1_2", {"a", "h", "r", "SE"});
    client_.StoreRecord("3_4", {"a", "h", "r", "SE"});
    clock_.Advance(299s);
    BlockedItemDetails out;
    EXPECT_TRUE(client_.LookupRecord("1_2", out));
    EXPECT_EQ(out.countryCode, "SE");
    clock_.Advance(1s);
    // At exactly 300 s the record has expired, so the lifetime check is strict.
    EXPECT_FALSE(client_.LookupRecord("3_4", out));
    // Only the lookup of "3_4" removed an entry. "1_2" has aged as well, but stays until it is
    // looked up.
    EXPECT_EQ(client_.CachedRecordCount(), 1u);  // removed by the lookup
    EXPECT_FALSE(client_.LookupRecord("5_6", out));
}

TEST_F(NotificationApiClientTest, TheStoreAboveTenThousandRecordsEvictsATenthAgedFirst) {
    // Holding exactly 10,000 records does not trigger eviction; only going above the limit does.
    for (uint64_t i = 0; i < 10'000; ++i) client_.StoreRecord(FormatHashPairKey(i, i), {"a", "h", "r", ""});
    EXPECT_EQ(client_.CachedRecordCount(), 10'000u);
    clock_.Advance(300s);  // every record aged: each one walked is removed, so the count is exact
    client_.StoreRecord("new_1", {"a", "h", "r", ""});
    // The new record makes 10,001, which is above the limit, so a tenth, 1,000 records, is
    // evicted: 10,001 − 1,000 = 9,001.
    EXPECT_EQ(client_.CachedRecordCount(), 9'001u);
}

TEST_F(NotificationApiClientTest, EveryHundredthRequestIsCounted) {
    for (int i = 0; i < 100; ++i) {
        // A gap of exactly 50 ms is enough to pass the throttle.
        clock_.Advance(50ms);
        BlockedItemDetailsMap out;
        ASSERT_TRUE(Resolve({{1, 2}}, out));
    }
    EXPECT_EQ(client_.RequestCount(), 100u);
    // A log line carries the count once it reaches 100.
    EXPECT_NE(logLines_.back().find("100"), std::string::npos);
}

}  // namespace
}  // namespace qvsky::service
