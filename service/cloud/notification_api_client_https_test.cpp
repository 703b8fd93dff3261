// The notification client against the test cloud's notification endpoint, which answers from the
// blocklist it publishes.
#include "service/cloud/notification_api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock/clock_fake.h"
#include "service/cloud/https_request_registry.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/cloud/testing/test_cloud_client.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
using testing::TestCloudCommand;
using testing::TestCloudRequestCount;

// Narrow copy of the endpoint path, matched against the test cloud's request counter; every case
// expects exactly one request under it, so a request that never reaches the cloud shows up as a
// count of 0.
constexpr char kPath[] = "/v4/client/notification";
constexpr char kCredential[] = "test-credential";

// Runs the real HTTPS transport against the test cloud, with a fake clock that only moves when
// Resolve advances it.
class NotificationCloudTest : public ::testing::Test {
protected:
    // Publishing waits for the next second, so it happens once for all cases.
    static void SetUpTestSuite() {
        // Without a host, published_ stays false, but SetUp skips before it would assert on it.
        // The published list gives one address with a country, one domain with a lower-case
        // country, and one domain with none.
        if (testing::TestCloudHost())
            published_ = TestCloudCommand("publish", "203.0.113.5 SE\nbad.example de\nplain.example\n");
    }

    // Resets the cloud before each case so that request counts and pair counts start fresh.
    void SetUp() override {
        const auto host = testing::TestCloudHost();
        if (!host) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(testing::TestCloudReset());
        ASSERT_TRUE(published_);
        // No post function is passed, so the client uses the default HttpsPost, which sends over
        // the network.
        client_ = std::make_unique<NotificationApiClient>(
            [this](const std::string& line) { logLines_.push_back(line); }, VerboseLogCallback{}, *host, clock_);
    }
    void TearDown() override {
        // The stall case cancels every HTTP request, and a later request would then fail at once,
        // as that case shows. Resuming here keeps that state from reaching the next case.
        ResumeHttpRequests();
        // Removes any fault a case set on the endpoint, so the next case meets a normal endpoint.
        TestCloudCommand("notification/fault/none");
    }

    bool Resolve(const std::vector<_HASH_ENTRY>& pairs, const std::string& credential = kCredential) {
        // Moving one second ahead keeps each call clear of the 50 ms throttle that the previous
        // call started.
        clock_.Advance(1s);
        answers_.clear();
        return client_->ResolveNotifications(credential, "identity", pairs, answers_);
    }

    static std::string Key(const _HASH_ENTRY& pair) { return FormatHashPairKey(pair.h1, pair.h2); }

    // Asks the cloud how many hash pairs it has received; -1 means the command failed.
    int Pairs() {
        std::string reply;
        return TestCloudCommand("notification/pairs", {}, &reply) ? std::stoi(reply) : -1;
    }

    static inline bool published_ = false;
    const _HASH_ENTRY address_ = *testing::HashOfAddress("203.0.113.5");
    const _HASH_ENTRY domain_ = testing::HashOfDomain("bad.example");
    const _HASH_ENTRY plain_ = testing::HashOfDomain("plain.example");
    // A pair that is not in the published list, so the cloud has no record for it.
    const _HASH_ENTRY unknown_{1, 2};
    platform::FakeClock clock_;
    std::vector<std::string> logLines_;
    std::unique_ptr<NotificationApiClient> client_;
    BlockedItemDetailsMap answers_;
};

// One batch of four pairs gives three answers. The unknown pair is left out, "de" comes back
// upper-cased as "DE", and the domain published without a country gets an empty code.
TEST_F(NotificationCloudTest, ResolvesListedPairsAndLeavesOutUnknownOnes) {
    ASSERT_TRUE(Resolve({address_, domain_, plain_, unknown_}));
    ASSERT_EQ(answers_.size(), 3u);
    EXPECT_EQ(answers_[Key(address_)], (BlockedItemDetails{"203.0.113.5", "", "Listed by the test cloud", "SE"}));
    EXPECT_EQ(answers_[Key(domain_)], (BlockedItemDetails{"", "bad.example", "Listed by the test cloud", "DE"}));
    EXPECT_EQ(answers_[Key(plain_)].countryCode, "");
    BlockedItemDetails cached;
    EXPECT_TRUE(client_->LookupRecord(Key(domain_), cached));
    // The whole batch went in one request, and the cloud counted all four pairs in it.
    EXPECT_EQ(TestCloudRequestCount(kPath), 1);
    EXPECT_EQ(Pairs(), 4);
}

// The refused request still reaches the cloud once, and nothing is filled in.
TEST_F(NotificationCloudTest, AWrongCredentialIsRefused) {
    EXPECT_FALSE(Resolve({address_}, "other-credential"));
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(TestCloudRequestCount(kPath), 1);
}

// ok is the expected return of ResolveNotifications; answers is the expected number of filled
// entries for the two pairs asked.
struct FaultCase {
    std::string name;
    std::string fault;
    bool ok;
    size_t answers;
};

class NotificationCloudFaultTest : public NotificationCloudTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NotificationCloudFaultTest, Outcome) {
    ASSERT_TRUE(TestCloudCommand("notification/fault/" + GetParam().fault));
    EXPECT_EQ(Resolve({address_, domain_}), GetParam().ok);
    EXPECT_EQ(answers_.size(), GetParam().answers);
    EXPECT_EQ(TestCloudRequestCount(kPath), 1);  // no retries
}

// Only status 200 is accepted. The single shape answers just the first pair. Bad elements are
// skipped while both good records are kept.
INSTANTIATE_TEST_SUITE_P(Faults, NotificationCloudFaultTest,
                         ::testing::ValuesIn(std::vector<FaultCase>{
                             {"Status201", "status/201", false, 0},
                             {"Status500", "status/500", false, 0},
                             {"SingleShapeAnswersTheFirstPair", "single", true, 1},
                             {"NotJson", "not-json", false, 0},
                             {"BadElementsKeepTheGoodOnes", "bad-elements", true, 2},
                         }),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

// Under Wine a closed handle does not unblock the call (the stall's end does), so only the failure is
// asserted, not its promptness.
TEST_F(NotificationCloudTest, AStalledReplyEndsWithTheStopsCancel) {
    // Sets a stall fault on the endpoint so the reply does not come in time.
    ASSERT_TRUE(TestCloudCommand("notification/fault/stall/0/2000"));
    std::atomic<bool> cancelled{false};
    std::thread stopper([&] {
        // Cancel once the request is in the cloud's hands, however slowly it got there.
        for (int i = 0; i < 200 && TestCloudRequestCount(kPath) < 1; ++i) std::this_thread::sleep_for(20ms);
        CancelAllHttpRequests();
        cancelled = true;
    });
    // Runs on the main thread while the stopper cancels it from the other thread.
    EXPECT_FALSE(Resolve({address_}));
    stopper.join();
    ASSERT_TRUE(cancelled.load());
    EXPECT_FALSE(Resolve({address_}));  // after the cancel a request fails at once
    // A count of 1 shows that the second call never reached the cloud.
    EXPECT_EQ(TestCloudRequestCount(kPath), 1);
}

}  // namespace
}  // namespace qvsky::service
