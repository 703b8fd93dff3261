// The brute-force tracker on a driver stand-in that keeps a rule table, in made-up times.
#include "service/enforcement/rdp_brute_force_tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "service/enforcement/quarantine_rules.h"
#include "service/enforcement/testing/rule_table_client.h"

namespace qvsky::service {
namespace {

constexpr int64_t kSecond = 10'000'000;
// Base time for every test: a whole number of seconds since 1970, in 100-ns units.
constexpr int64_t kT0 = 1'765'000'000 * kSecond;  // 100-ns units since 1970
constexpr const char* kAttacker = "198.51.100.23";

// The default type 10 is the one RecordFailure counts. Test 680 shows that type 3 is ignored.
RdpLogonFailure Failure(const std::string& address, int64_t time, uint32_t logonType = 10) {
    return {time, address, logonType};
}

class TrackerTest : public ::testing::Test {
protected:
    // Log lines are kept for LogHas. lines_ is declared before tracker_, so it exists before the
    // tracker that writes to it is built.
    TrackerTest() : tracker_([this](const std::string& line) { lines_.push_back(line); }) {}

    // `count` failures of `address`, one second apart, the last at `last`; the result of the last.
    bool Fail(const std::string& address, int count, int64_t last) {
        bool banned = false;
        // For count 3 and last T, the failures come at T−2s, T−1s and T. Each failure's event time
        // and `now` are the same.
        for (int i = count - 1; i >= 0; --i)
            banned = tracker_.RecordFailure(Failure(address, last - i * kSecond), client_, last - i * kSecond);
        return banned;
    }

    // Only the threshold and the table limit are set. The tests rely on the remaining defaults:
    // protection on, a 300-second window and an 1800-second ban.
    RdpBruteForceProtectionSettings Settings(uint32_t threshold = 10, uint32_t maxTracked = 4096) {
        RdpBruteForceProtectionSettings settings;
        settings.failureThreshold = threshold;
        settings.maxTrackedAddresses = maxTracked;
        return settings;
    }

    bool LogHas(const std::string& text) const {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<testing::RuleTableClient> fake_ = std::make_shared<testing::RuleTableClient>();
    // client_ and fake_ share one object, so the tracker's driver calls show up in fake_'s table
    // and request lists.
    RdpBruteForceTracker::Client client_ = fake_;
    std::vector<std::string> lines_;
    RdpBruteForceTracker tracker_;
};

TEST_F(TrackerTest, TheTenthFailureInsideTheWindowBansForThirtyMinutesAndNineNever) {
    EXPECT_FALSE(Fail(kAttacker, 9, kT0));
    EXPECT_EQ(tracker_.GetCounts(kT0).activeBans, 0u);
    EXPECT_TRUE(fake_->Table().empty());
    // The tenth failure, one second after the ninth, reaches the threshold.
    EXPECT_TRUE(tracker_.RecordFailure(Failure(kAttacker, kT0 + kSecond), client_, kT0 + kSecond));
    const auto records = tracker_.GetActiveQuarantines(kT0 + kSecond, 10);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].remoteAddress, kAttacker);
    EXPECT_EQ(records[0].quarantinedAtUnixSeconds, kT0 / kSecond + 1);
    EXPECT_EQ(records[0].expiresAtUnixSeconds, kT0 / kSecond + 1 + 1800);
    EXPECT_EQ(records[0].lastFailureAtUnixSeconds, kT0 / kSecond + 1);
    EXPECT_EQ(records[0].observedFailureCount, 10u);
    EXPECT_EQ(records[0].failureThreshold, 10u);
    EXPECT_EQ(records[0].reasonCode, "rdp_bruteforce");
    EXPECT_EQ(records[0].reason, "Repeated failed remote interactive logons");
    EXPECT_EQ(records[0].source, "Windows Security Event Log");
    EXPECT_EQ(records[0].ruleId, MakeQuarantineRuleId(kAttacker));
    EXPECT_TRUE(records[0].enforcementApplied);
    EXPECT_EQ(fake_->Table().count(records[0].ruleId), 1u);
    EXPECT_TRUE(LogHas(kAttacker));
    // Tracked addresses are 0 because making the ban forgot the address's counts.
    EXPECT_EQ(tracker_.GetCounts(kT0 + kSecond), (QuarantineCounts{0, 1, 0}));
}

TEST_F(TrackerTest, AFailureExactlyAWindowOldStillCountsAndOneMoreSecondDropsIt) {
    for (const int64_t lateness : {int64_t{0}, int64_t{1}}) {
        SCOPED_TRACE(lateness);
        RdpBruteForceTracker tracker(nullptr);
        // A separate tracker with no log callback and no ApplySettings call runs on the default
        // settings.
        for (int i = 0; i < 9; ++i) tracker.RecordFailure(Failure(kAttacker, kT0), client_, kT0);
        // With the 300-second window, the cutoff is kT0 at lateness 0, which keeps the nine
        // failures and makes ten. At lateness 1 the cutoff is kT0 + 1 unit, which drops them and
        // leaves one tracked address.
        const int64_t now = kT0 + 300 * kSecond + lateness;
        EXPECT_EQ(tracker.RecordFailure(Failure(kAttacker, now), client_, now), lateness == 0);
        EXPECT_EQ(tracker.GetCounts(now).trackedAddresses, lateness == 0 ? 0u : 1u);
    }
}

TEST_F(TrackerTest, TimeZeroAndFutureTimesCountAtNow) {
    for (int i = 0; i < 5; ++i) tracker_.RecordFailure(Failure(kAttacker, 0), client_, kT0);
    // Five failures stamped 0 and five stamped an hour ahead are all counted at kT0. Together they
    // make the ten that ban, and the last failure is reported at kT0.
    for (int i = 0; i < 5; ++i) tracker_.RecordFailure(Failure(kAttacker, kT0 + 3600 * kSecond), client_, kT0);
    const auto records = tracker_.GetActiveQuarantines(kT0, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].lastFailureAtUnixSeconds, kT0 / kSecond);
    // Counted at now, they leave the window a window after now, not after their own times.
    RdpBruteForceTracker other(nullptr);
    for (int i = 0; i < 9; ++i) other.RecordFailure(Failure(kAttacker, 0), client_, kT0);
    // The cutoff kT0 + 1s drops the nine failures counted at kT0, so this failure is only the
    // first.
    const int64_t later = kT0 + 301 * kSecond;
    EXPECT_FALSE(other.RecordFailure(Failure(kAttacker, later), client_, later));
}

TEST_F(TrackerTest, FailuresDuringABanChangeNothingAndAfterItTheCountStartsAfresh) {
    ASSERT_TRUE(Fail(kAttacker, 10, kT0));
    const auto before = tracker_.GetActiveQuarantines(kT0, 1);
    const size_t requests = fake_->AddRequests().size();
    // Twenty failures at T0+581s..T0+600s fall inside the ban. They are ignored and are neither
    // counted nor sent to the driver.
    EXPECT_FALSE(Fail(kAttacker, 20, kT0 + 600 * kSecond));
    EXPECT_EQ(tracker_.GetActiveQuarantines(kT0 + 600 * kSecond, 1), before);
    EXPECT_EQ(fake_->AddRequests().size(), requests);
    EXPECT_EQ(tracker_.GetCounts(kT0 + 600 * kSecond).trackedAddresses, 0u);

    // The ban made at T0 ends exactly at T0+1800s, so at this time it is expired.
    const int64_t after = kT0 + 1800 * kSecond;
    EXPECT_FALSE(tracker_.RecordFailure(Failure(kAttacker, after), client_, after));
    EXPECT_TRUE(fake_->Table().empty());  // the expired rule was removed on the way
    // Only the failure just recorded is tracked.
    EXPECT_EQ(tracker_.GetCounts(after), (QuarantineCounts{1, 0, 0}));
    // Eight more failures at after+1s..after+8s make nine, and the one at after+9s makes the
    // tenth.
    EXPECT_FALSE(Fail(kAttacker, 8, after + 8 * kSecond));
    EXPECT_TRUE(Fail(kAttacker, 1, after + 9 * kSecond));
}

TEST_F(TrackerTest, AddressFormsOfOneAddressCountTogether) {
    struct Case {
        const char* first;
        const char* second;
        const char* canonical;
    };
    // The cases cover an IPv4-mapped form, brackets, zone ids, upper case, spaces and an
    // uncompressed IPv6 form. Five failures under each form of a pair must add up to one ban under
    // the canonical text.
    for (const Case& c : {Case{"::ffff:198.51.100.23", "198.51.100.23", "198.51.100.23"},
                          Case{"[2001:db8::7%eth0]", " 2001:DB8:0:0::7 ", "2001:db8::7"},
                          Case{"[2001:db8::8]", "2001:db8::8%3", "2001:db8::8"}}) {
        SCOPED_TRACE(c.first);
        RdpBruteForceTracker tracker(nullptr);
        for (int i = 0; i < 5; ++i) tracker.RecordFailure(Failure(c.first, kT0), client_, kT0);
        for (int i = 0; i < 4; ++i) tracker.RecordFailure(Failure(c.second, kT0), client_, kT0);
        EXPECT_TRUE(tracker.RecordFailure(Failure(c.second, kT0), client_, kT0));
        const auto records = tracker.GetActiveQuarantines(kT0, 4);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].remoteAddress, c.canonical);
    }
}

TEST_F(TrackerTest, NoAddressUnspecifiedLoopbackAndOtherLogonTypesAreNeverCounted) {
    // These cover missing, blank, unspecified, loopback (including mapped loopback) and malformed
    // addresses, such as a zero-padded octet. Each is sent twelve times, past the threshold of
    // ten.
    for (const char* address : {"-", "", "   ", "0.0.0.0", "::", "[::]", "127.0.0.1", "127.5.6.7", "::1",
                                "::ffff:127.0.0.1", "not-an-address", "198.51.100.023"}) {
        SCOPED_TRACE(address);
        for (int i = 0; i < 12; ++i) EXPECT_FALSE(tracker_.RecordFailure(Failure(address, kT0), client_, kT0));
    }
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(tracker_.RecordFailure(Failure(kAttacker, kT0, 3), client_, kT0));
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 0, 0}));
}

TEST_F(TrackerTest, RejectedSettingsChangeNothing) {
    struct Case {
        const char* name;
        void (*change)(RdpBruteForceProtectionSettings&);
    };
    const Case cases[] = {
        {"threshold 0", [](RdpBruteForceProtectionSettings& s) { s.failureThreshold = 0; }},
        {"window 0", [](RdpBruteForceProtectionSettings& s) { s.failureWindowSeconds = 0; }},
        {"duration 0", [](RdpBruteForceProtectionSettings& s) { s.banDurationSeconds = 0; }},
        {"tracked 0", [](RdpBruteForceProtectionSettings& s) { s.maxTrackedAddresses = 0; }},
        {"tracked 4097", [](RdpBruteForceProtectionSettings& s) { s.maxTrackedAddresses = 4097; }},
        {"allow-list entry",
         [](RdpBruteForceProtectionSettings& s) {
             s.allowlistedRemoteAddresses = {"10.0.0.1", "x"};
         }},
        {"allow-list dash", [](RdpBruteForceProtectionSettings& s) { s.allowlistedRemoteAddresses = {"-"}; }},
    };
    ASSERT_TRUE(tracker_.ApplySettings(Settings(2), client_, kT0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RdpBruteForceProtectionSettings settings = Settings(5);
        settings.allowlistedRemoteAddresses = {kAttacker};
        c.change(settings);
        EXPECT_FALSE(tracker_.ApplySettings(settings, client_, kT0));
    }
    EXPECT_TRUE(LogHas("Rejected settings"));
    // The threshold of 2 and an empty allow-list still hold.
    EXPECT_FALSE(tracker_.RecordFailure(Failure(kAttacker, kT0), client_, kT0));
    EXPECT_TRUE(tracker_.RecordFailure(Failure(kAttacker, kT0), client_, kT0));
    // 4096 is the largest accepted tracked-address limit.
    RdpBruteForceProtectionSettings largest = Settings(1, 4096);
    EXPECT_TRUE(tracker_.ApplySettings(largest, client_, kT0));
}

TEST_F(TrackerTest, AllowListingAnAddressRemovesItsBanAtOnceOrWhenTheDriverIsBack) {
    ASSERT_TRUE(Fail(kAttacker, 10, kT0));
    RdpBruteForceProtectionSettings settings = Settings();
    settings.allowlistedRemoteAddresses = {"::ffff:198.51.100.23"};
    // Without a driver, the allowlisted ban cannot be removed. ApplySettings still accepts the
    // settings, and the rule stays in the table.
    ASSERT_TRUE(tracker_.ApplySettings(settings, nullptr, kT0));  // no driver: the ban stays
    EXPECT_EQ(tracker_.GetCounts(kT0).activeBans, 1u);
    EXPECT_EQ(fake_->Table().size(), 1u);
    // A sync with no client fails, and the next sync with one removes the rule.
    EXPECT_FALSE(tracker_.SyncWithDriver(nullptr, kT0));
    EXPECT_TRUE(tracker_.SyncWithDriver(client_, kT0 + kSecond));
    EXPECT_TRUE(fake_->Table().empty());
    EXPECT_EQ(tracker_.GetCounts(kT0).activeBans, 0u);

    ASSERT_TRUE(tracker_.ApplySettings(Settings(), client_, kT0));
    ASSERT_TRUE(Fail("203.0.113.9", 10, kT0));
    settings.allowlistedRemoteAddresses = {"203.0.113.9"};
    // With a client, allowlisting removes the rule at once, and later failures from that address
    // are ignored.
    ASSERT_TRUE(tracker_.ApplySettings(settings, client_, kT0));
    EXPECT_TRUE(fake_->Table().empty());
    EXPECT_FALSE(Fail("203.0.113.9", 10, kT0 + 20 * kSecond));
}

TEST_F(TrackerTest, SwitchingOffForgetsCountsAndRemovesEveryBan) {
    ASSERT_TRUE(Fail(kAttacker, 10, kT0));
    Fail("203.0.113.9", 5, kT0);
    RdpBruteForceProtectionSettings off = Settings();
    off.enabled = false;
    ASSERT_TRUE(tracker_.ApplySettings(off, client_, kT0));
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 0, 0}));
    EXPECT_TRUE(fake_->Table().empty());
    // With protection off, failures are not counted at all.
    EXPECT_FALSE(Fail(kAttacker, 10, kT0));
}

TEST_F(TrackerTest, WithOneTrackedAddressASecondEvictsTheFirstAndItsFailures) {
    // Threshold 3 and room for one tracked address.
    ASSERT_TRUE(tracker_.ApplySettings(Settings(3, 1), client_, kT0));
    Fail("203.0.113.1", 2, kT0);
    Fail("203.0.113.2", 1, kT0 + kSecond);
    EXPECT_EQ(tracker_.GetCounts(kT0).trackedAddresses, 1u);
    EXPECT_FALSE(Fail("203.0.113.1", 1, kT0 + 2 * kSecond));  // evicts .2; .1 starts again from one
    EXPECT_FALSE(Fail("203.0.113.1", 1, kT0 + 3 * kSecond));
    EXPECT_TRUE(Fail("203.0.113.1", 1, kT0 + 4 * kSecond));
}

TEST_F(TrackerTest, The4097thBanIsRefusedAndItsCountStartsAfresh) {
    ASSERT_TRUE(tracker_.ApplySettings(Settings(1), nullptr, kT0));
    for (uint32_t i = 0; i < kMaxQuarantineBans; ++i) {
        // i >> 8 and i & 0xFF give 16 × 256 distinct addresses 10.x.y.1.
        const std::string address = "10." + std::to_string(i >> 8 & 0xFF) + "." + std::to_string(i & 0xFF) + ".1";
        tracker_.RecordFailure(Failure(address, kT0), nullptr, kT0);
    }
    // Threshold 1 and no driver: every failure becomes a pending ban.
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 4096, 4096}));
    EXPECT_FALSE(tracker_.RecordFailure(Failure(kAttacker, kT0), nullptr, kT0));
    EXPECT_TRUE(LogHas("Ban table full"));
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 4096, 4096}));

    // Once the driver is back every pending rule goes in chunks of 256; the first refused chunk
    // leaves the rest pending, and the next sync brings them.
    fake_->AcceptAdds(3);
    // After three chunks are accepted, the fourth is refused, which ends the loop. That leaves
    // four requests of 256 each and 4096 − 768 bans pending.
    EXPECT_FALSE(tracker_.SyncWithDriver(client_, kT0));
    const auto requests = fake_->AddRequests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_EQ(request.size(), kQuarantineRulesPerRequest);
    EXPECT_EQ(tracker_.GetCounts(kT0).pendingBans, 4096u - 3 * 256);
    fake_->AcceptAdds(1000);
    // The second sync sends all 4096 rules again, including those already applied.
    EXPECT_TRUE(tracker_.SyncWithDriver(client_, kT0));
    EXPECT_EQ(tracker_.GetCounts(kT0).pendingBans, 0u);
    EXPECT_EQ(fake_->Table().size(), 4096u);

    // Removal at expiry goes in chunks too.
    EXPECT_TRUE(tracker_.ExpireBans(client_, kT0 + 1800 * kSecond));
    // 4096 expired rule ids are removed in 4096 / 256 = 16 requests.
    EXPECT_EQ(fake_->RemoveRequests().size(), 16u);
    EXPECT_TRUE(fake_->Table().empty());
}

TEST_F(TrackerTest, WithTheDriverClosedABanIsPendingUntilTheNextSync) {
    // Ten failures with no client produce a ban that stays pending.
    for (int i = 0; i < 10; ++i) tracker_.RecordFailure(Failure(kAttacker, kT0), nullptr, kT0);
    auto records = tracker_.GetActiveQuarantines(kT0, 5);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].enforcementApplied);
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 1, 1}));
    EXPECT_TRUE(LogHas("no driver available"));
    EXPECT_FALSE(tracker_.SyncWithDriver(nullptr, kT0));
    EXPECT_TRUE(tracker_.SyncWithDriver(client_, kT0 + kSecond));
    EXPECT_TRUE(tracker_.GetActiveQuarantines(kT0 + kSecond, 5)[0].enforcementApplied);
    EXPECT_EQ(fake_->Table().size(), 1u);
    // A rule the driver lost (a reload) comes back with the next sync.
    ASSERT_TRUE(fake_->ClearIpRules());
    // ClearIpRules empties the table. Because sync re-sends every ban, the rule is added again.
    EXPECT_TRUE(tracker_.SyncWithDriver(client_, kT0 + 2 * kSecond));
    EXPECT_EQ(fake_->Table().size(), 1u);
}

TEST_F(TrackerTest, ARefusedRuleLeavesTheBanPendingAndAnExpiredOneNeverAppliedJustGoes) {
    // With AcceptAdds(0), the driver refuses the first rule.
    fake_->AcceptAdds(0);
    EXPECT_FALSE(Fail(kAttacker, 10, kT0));
    EXPECT_TRUE(LogHas("refused"));
    EXPECT_EQ(tracker_.GetCounts(kT0).pendingBans, 1u);
    // The pending ban has expired but has no rule in the driver, so it is just dropped. No removal
    // is sent, and the call succeeds even without a client.
    EXPECT_TRUE(tracker_.ExpireBans(nullptr, kT0 + 1800 * kSecond));
    EXPECT_EQ(tracker_.GetCounts(kT0).activeBans, 0u);
    EXPECT_TRUE(fake_->RemoveRequests().empty());
}

TEST_F(TrackerTest, ExpiredRulesStayUntilTheDriverRemovesThem) {
    ASSERT_TRUE(Fail(kAttacker, 10, kT0));
    const int64_t expired = kT0 + 1800 * kSecond;
    // Removals fail here, so the expired applied ban has to stay in the tracker.
    fake_->FailRemoves(true);
    EXPECT_FALSE(tracker_.ExpireBans(client_, expired));
    EXPECT_FALSE(tracker_.ExpireBans(nullptr, expired));
    EXPECT_TRUE(tracker_.GetActiveQuarantines(expired, 5).empty());  // expired: not reported
    EXPECT_EQ(fake_->Table().size(), 1u);
    // RemoveAllBans fails too, because the applied ban's removal is refused.
    EXPECT_FALSE(tracker_.RemoveAllBans(client_));
    fake_->FailRemoves(false);
    // Once removals work again, the sync's expiry step removes the stale rule.
    EXPECT_TRUE(tracker_.SyncWithDriver(client_, expired));
    EXPECT_TRUE(fake_->Table().empty());
}

TEST_F(TrackerTest, RemoveAllBansNeedsTheDriverForAppliedRules) {
    ASSERT_TRUE(Fail(kAttacker, 10, kT0));
    // The second address's ban is made without a client, so it stays pending.
    for (int i = 0; i < 10; ++i) tracker_.RecordFailure(Failure("203.0.113.9", kT0), nullptr, kT0);
    EXPECT_FALSE(tracker_.RemoveAllBans(nullptr));
    // Without a driver, RemoveAllBans drops the pending ban, keeps the applied one and reports
    // failure.
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 1, 0}));  // the pending one is gone
    EXPECT_TRUE(tracker_.RemoveAllBans(client_));
    EXPECT_EQ(tracker_.GetCounts(kT0), (QuarantineCounts{0, 0, 0}));
    EXPECT_TRUE(fake_->Table().empty());
}

TEST_F(TrackerTest, QuarantinesComeNewestFirstThenByAddressUpToTheMaximum) {
    ASSERT_TRUE(tracker_.ApplySettings(Settings(1), client_, kT0));
    tracker_.RecordFailure(Failure("203.0.113.20", kT0), client_, kT0);
    tracker_.RecordFailure(Failure("203.0.113.3", kT0 + kSecond), client_, kT0 + kSecond);
    // Offsets of one or two units still fall in second kT0/kSecond + 1, so these three tie on time
    // and sort by text.
    tracker_.RecordFailure(Failure("2001:db8::1", kT0 + kSecond + 1), client_, kT0 + kSecond + 1);
    tracker_.RecordFailure(Failure("203.0.113.10", kT0 + kSecond + 2), client_, kT0 + kSecond + 2);
    const auto all = tracker_.GetActiveQuarantines(kT0 + 2 * kSecond, 10);
    std::vector<std::string> order;
    for (const auto& record : all) order.push_back(record.remoteAddress);
    // The three bans from T0+1s sort by text, where "2001" < "203." at the third character and
    // "…10" < "…3". The ban from T0 comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"2001:db8::1", "203.0.113.10", "203.0.113.3", "203.0.113.20"}));
    ASSERT_EQ(tracker_.GetActiveQuarantines(kT0 + 2 * kSecond, 1).size(), 1u);
    EXPECT_EQ(tracker_.GetActiveQuarantines(kT0 + 2 * kSecond, 1)[0].remoteAddress, "2001:db8::1");
    // A maximum of 0 gives no records.
    EXPECT_TRUE(tracker_.GetActiveQuarantines(kT0 + 2 * kSecond, 0).empty());
}

TEST(QuarantineRuleTest, TheRuleBlocksInboundTcpFromTheAddressUntilTheBanEndsRoundedUp) {
    IpAddress v4;
    ASSERT_TRUE(ParseIpAddress(kAttacker, v4));
    // The ban's end is a whole second, so the expiry needs no rounding.
    const _IP_RULE rule = MakeQuarantineRule(0x5244500012345678, v4, kT0 + 1800 * kSecond);
    // The expected rule is built field by field at fixed offsets and compared byte for byte with
    // memcmp. This means the zeroed fields and padding are checked too.
    uint8_t expected[80] = {};
    const uint32_t head[] = {1, 80};
    std::memcpy(expected, head, 8);
    const uint64_t id = 0x5244500012345678;
    std::memcpy(expected + 8, &id, 8);
    const uint32_t fields[] = {1, 0, 4, 0x12};
    std::memcpy(expected + 16, fields, 16);
    expected[32] = 6;
    const uint8_t remote[] = {198, 51, 100, 23};
    std::memcpy(expected + 56, remote, 4);
    // The expected expiry shifts the ban's end in seconds by the 1601–1970 epoch gap and scales it
    // back to 100-ns units.
    const int64_t expiry = (kT0 / kSecond + 1800 + 11'644'473'600) * kSecond;
    std::memcpy(expected + 72, &expiry, 8);
    EXPECT_EQ(std::memcmp(&rule, expected, 80), 0);

    IpAddress v6;
    ASSERT_TRUE(ParseIpAddress("2001:db8::7", v6));
    // For IPv6, the family value and all 16 address bytes are copied from the parsed address.
    const _IP_RULE rule6 = MakeQuarantineRule(1, v6, kT0);
    EXPECT_EQ(rule6.Family, 6u);
    EXPECT_EQ(std::memcmp(rule6.RemoteAddress, v6.bytes.data(), 16), 0);
}

TEST(QuarantineRuleTest, TheExpiryRoundsUpToTheSecondAndSaturatesAtTheBound) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kEpochDelta = 11'644'473'600 * kSecond;
    struct Case {
        const char* name;
        int64_t expiresAt;
        int64_t expiry;
    };
    const Case cases[] = {
        {"whole second", kT0, kT0 + kEpochDelta},
        {"one unit past", kT0 + 1, kT0 + kSecond + kEpochDelta},
        {"one unit short", kT0 + kSecond - 1, kT0 + kSecond + kEpochDelta},
        {"last second below the bound", kLastRepresentableExpiry - kSecond,
         kLastRepresentableExpiry - kSecond + kEpochDelta},
        {"inside the last second", kLastRepresentableExpiry - kSecond + 1, kMax},
        {"just below the bound", kLastRepresentableExpiry - 1, kMax},
        {"at the bound", kLastRepresentableExpiry, kMax},
        {"largest", kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuarantineRuleExpiry(c.expiresAt), c.expiry);
    }
}

TEST(QuarantineRuleTest, RuleIdsCarryTheMarkAndDifferByAddress) {
    // The empty string is included to show that even an empty address gives a nonzero id with the
    // fixed bits set.
    for (const char* address : {kAttacker, "198.51.100.24", "2001:db8::7", ""}) {
        SCOPED_TRACE(address);
        const uint64_t id = MakeQuarantineRuleId(address);
        EXPECT_NE(id, 0u);
        // Checks that the fixed bits MakeQuarantineRuleId ORs into the high word are present in
        // the id.
        EXPECT_EQ(id >> 32 & 0xFFFF5000, 0x52445000u);
        EXPECT_EQ(id, MakeQuarantineRuleId(address));
    }
    // Neighbouring addresses must not share an id.
    EXPECT_NE(MakeQuarantineRuleId(kAttacker), MakeQuarantineRuleId("198.51.100.24"));
}

}  // namespace
}  // namespace qvsky::service
