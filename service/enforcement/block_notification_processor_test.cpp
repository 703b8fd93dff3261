// The enrichment of block events against a scripted notification client and a real history file.
#include "service/enforcement/block_notification_processor.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/clock/clock_fake.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

// A fixed time after the lower bound, used both for the fake clock and as every event's default
// time, so plausible times run from that bound to kNow + 86,400.
constexpr int64_t kNow = 1'700'000'000;

// Answers from a table; records what it was asked.
class ScriptedNotificationClient final : public INotificationApiClient {
public:
    // Serves only keys placed in cached; a hit here keeps the pair out of any request.
    bool LookupRecord(const std::string& key, BlockedItemDetails& out) override {
        const auto found = cached.find(key);
        if (found == cached.end()) return false;
        out = found->second;
        return true;
    }
    // Records every request, with its credential and identity, even one that fails. With answers
    // false it returns false and nothing; otherwise it returns details for each requested pair
    // found in known and omits the rest.
    bool ResolveNotifications(const std::string& credential, const std::string& identity,
                              const std::vector<_HASH_ENTRY>& pairs, BlockedItemDetailsMap& out) override {
        out.clear();
        requests.push_back(pairs);
        lastCredential = credential;
        lastIdentity = identity;
        if (!answers) return false;
        for (const _HASH_ENTRY& pair : pairs) {
            const auto found = known.find(FormatHashPairKey(pair.h1, pair.h2));
            if (found != known.end()) out.insert(*found);
        }
        return true;
    }

    std::map<std::string, BlockedItemDetails> cached;
    std::map<std::string, BlockedItemDetails> known;
    bool answers = true;
    std::vector<std::vector<_HASH_ENTRY>> requests;
    std::string lastCredential;
    std::string lastIdentity;
};

const BlockedItemDetails kDetails{"203.0.113.5", "bad.example", "Listed", "SE"};

// The defaults make an outbound IP event at kNow.
DriverBlockEvent Event(uint64_t h1, uint64_t h2, int64_t time = kNow, bool outbound = true, bool isDomain = false) {
    return DriverBlockEvent{h1, h2, outbound, isDomain, time};
}

class BlockNotificationProcessorTest : public testing::Test {
protected:
    std::vector<EnrichedNotificationRecord> Enrich(const std::vector<DriverBlockEvent>& events) {
        return processor_.EnrichNotifications("credential", "identity", events);
    }

    size_t LinesContaining(const std::string& text) const {
        return static_cast<size_t>(std::count_if(logLines_.begin(), logLines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // Members are built in declaration order, so the folder, clock, client and history all exist
    // before processor_ takes pointers and references to them.
    platform::test::TempFolder folder_;
    platform::FakeClock clock_{kNow};
    ScriptedNotificationClient client_;
    BlockHistory history_{folder_.Utf8(), {}, clock_};
    std::vector<std::string> logLines_;
    std::vector<std::string> verboseLines_;
    BlockNotificationProcessor processor_{&client_, &history_,
                                          [this](const std::string& line) { logLines_.push_back(line); },
                                          [this](const std::string& line) { verboseLines_.push_back(line); }, clock_};
};

TEST_F(BlockNotificationProcessorTest, EmptyBatchAsksNothing) {
    EXPECT_TRUE(Enrich({}).empty());
    EXPECT_TRUE(client_.requests.empty());
}

// Three events of one pair give one request entry, three records in input order and three history
// lines. The test expects the newest history line, from the third event (a domain), to come first.
TEST_F(BlockNotificationProcessorTest, ThreeCopiesOfOnePairMakeOneRequestThreeRecordsAndThreeLines) {
    client_.known[FormatHashPairKey(7, 8)] = kDetails;
    const auto records = Enrich({Event(7, 8, kNow - 2), Event(7, 8, kNow - 1, false), Event(7, 8, kNow, true, true)});
    ASSERT_EQ(client_.requests.size(), 1u);
    ASSERT_EQ(client_.requests[0].size(), 1u);
    EXPECT_EQ(client_.lastCredential, "credential");
    EXPECT_EQ(client_.lastIdentity, "identity");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_TRUE(record.enriched);
        EXPECT_EQ(record.address, kDetails.address);
        EXPECT_EQ(record.countryCode, "SE");
    }
    EXPECT_EQ(records[0].timestamp, std::to_string(kNow - 2));
    EXPECT_EQ(records[0].direction, "outbound");
    EXPECT_EQ(records[1].direction, "inbound");
    const auto history = history_.GetRecentRecords(10);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].blockType, "Domain");
    EXPECT_EQ(history[0].direction, agent_contract::BlockDirection::Outbound);
    EXPECT_EQ(history[1].blockType, "IP");
    EXPECT_EQ(history[1].direction, agent_contract::BlockDirection::Inbound);
}

// Pair (1, 2) comes from the cache, so the single request carries (3, 4) and (5, 6) in event
// order. (5, 6) is unknown to the client and stays unenriched, which leaves two history lines.
TEST_F(BlockNotificationProcessorTest, CachedPairsAreNotRequested) {
    client_.cached[FormatHashPairKey(1, 2)] = kDetails;
    client_.known[FormatHashPairKey(3, 4)] = kDetails;
    const auto records = Enrich({Event(1, 2), Event(3, 4), Event(5, 6)});
    ASSERT_EQ(client_.requests.size(), 1u);
    ASSERT_EQ(client_.requests[0].size(), 2u);
    EXPECT_EQ(client_.requests[0][0].h1, 3u);
    EXPECT_EQ(client_.requests[0][1].h1, 5u);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].enriched);
    EXPECT_TRUE(records[1].enriched);
    EXPECT_FALSE(records[2].enriched);
    EXPECT_EQ(history_.GetRecentRecords(10).size(), 2u);
}

// One zero hash keeps an event; both zero drops it. The time bounds are inclusive at both ends:
// the lower bound itself and kNow + 86,400 are kept, and one second outside either is dropped.
TEST_F(BlockNotificationProcessorTest, OnlyBothHashesZeroAndImplausibleTimesAreDropped) {
    struct Case {
        const char* name;
        DriverBlockEvent event;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"h1 zero", Event(0, 9), true},
        {"h2 zero", Event(9, 0), true},
        {"both zero", Event(0, 0), false},
        {"before 2020", Event(1, 1, 1'577'836'799), false},
        {"2020-01-01", Event(1, 1, 1'577'836'800), true},
        {"a day ahead", Event(1, 1, kNow + 86'400), true},
        {"a day and a second ahead", Event(1, 1, kNow + 86'401), false},
        {"driver time zero", Event(1, 1, -11'644'473'600), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Enrich({c.event}).size(), c.kept ? 1u : 0u);
    }
}

// A failed request leaves all five records without details and writes nothing to the history.
TEST_F(BlockNotificationProcessorTest, AFailingEndpointLeavesEveryEventUnenrichedAndWritesNoHistory) {
    client_.answers = false;
    std::vector<DriverBlockEvent> events;
    for (uint64_t i = 1; i <= 5; ++i) events.push_back(Event(i, i));
    const auto records = Enrich(events);
    ASSERT_EQ(records.size(), 5u);
    for (const auto& record : records) {
        EXPECT_FALSE(record.enriched);
        EXPECT_TRUE(record.address.empty());
        EXPECT_TRUE(record.countryCode.empty());
    }
    EXPECT_TRUE(history_.GetRecentRecords(10).empty());
}

// With a null client and history and empty log callbacks, the event still comes back, only
// unenriched.
TEST_F(BlockNotificationProcessorTest, WithoutAClientNothingIsEnrichedOrAsked) {
    BlockNotificationProcessor bare(nullptr, nullptr, {}, {}, clock_);
    const auto records = bare.EnrichNotifications("c", "i", {Event(1, 2)});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].enriched);
}

// The dropped (0, 0) event is not counted, so 150 valid events log 100 once. The counter carries
// into the next call, whose 50 events bring it to 200.
TEST_F(BlockNotificationProcessorTest, EveryHundredthValidEventLogsTheCount) {
    std::vector<DriverBlockEvent> events(150, Event(1, 1));
    events.insert(events.begin() + 10, Event(0, 0));  // a dropped event does not count
    Enrich(events);
    EXPECT_EQ(LinesContaining(" 100 block events"), 1u);
    EXPECT_EQ(LinesContaining(" 200 block events"), 0u);
    Enrich(std::vector<DriverBlockEvent>(50, Event(1, 1)));
    EXPECT_EQ(LinesContaining(" 200 block events"), 1u);
}

TEST_F(BlockNotificationProcessorTest, TheDetailLineCarriesBothHashesAndTheDirection) {
    // The largest 64-bit unsigned value checks that each hash is printed in full decimal in the
    // verbose line.
    Enrich({Event(18446744073709551615ull, 2)});
    EXPECT_NE(std::find_if(verboseLines_.begin(), verboseLines_.end(),
                           [](const std::string& line) {
                               return line.find("18446744073709551615, h2: 2, Direction: outbound") !=
                                      std::string::npos;
                           }),
              verboseLines_.end());
}

}  // namespace
}  // namespace qvsky::service
