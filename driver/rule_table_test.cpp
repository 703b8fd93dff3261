// The address rule table by direct calls: rule validation, request shapes, quota, replacement by id,
// expiry on the virtual clock, and the most-specific-match verdicts.
#include "driver/rule_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "driver/kernel/host_control.h"
#include "driver/testing/device_requests.h"
#include "driver/testing/store_test_state.h"

namespace {

namespace kc = qvsky::kernel;

// Expiry values in the validation and expiry cases are built from this start, and AdvanceClock
// moves the clock forward from it, so "now" is known in every test.
constexpr LONG64 kNow = 133'500'000'000'000'000;  // system time the virtual clock starts at
// System time counts in 100-ns units, so 10,000,000 units are one second; 10 * kSecond is
// therefore ten seconds of virtual clock.
constexpr LONG64 kSecond = 10'000'000;
// The same address BaseRule blocks, so a tuple carrying it in its first four bytes matches the
// base rule.
const UCHAR kAddressA[4] = {10, 0, 0, 1};

// Blocks remote address 10.0.0.1 in both directions (family 4, specificity 2).
IP_RULE BaseRule(uint64_t id) { return QuarantineRule(id, 1); }

// Builds the device request with RuleRequest and passes its whole length, so each rule goes
// through the same shape and validation checks as the device request.
NTSTATUS Add(const std::vector<IP_RULE>& rules) {
    const std::vector<UCHAR> request = RuleRequest(rules);
    return RuleTableAdd(request.data(), static_cast<ULONG>(request.size()));
}

NTSTATUS Remove(const std::vector<uint64_t>& ids) {
    const std::vector<UCHAR> request = RemoveRequest(ids);
    return RuleTableRemove(request.data(), static_cast<ULONG>(request.size()));
}

// RuleTableGetCounts also purges expired rules, so Counts is not a pure read: a second call right
// after a purge reports PurgedRules 0.
IP_RULE_COUNTS Counts() {
    IP_RULE_COUNTS counts{};
    ULONG bytes = 0;
    EXPECT_EQ(RuleTableGetCounts(&counts, sizeof(counts), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, sizeof(counts));
    return counts;
}

class RuleTableTest : public testing::Test {
protected:
    // The clock is set to kNow before anything is added, so expiries made from kNow are judged
    // against a fixed time; createStatus is asserted so a failed setup stops the test rather than
    // testing a table without slots.
    void SetUp() override {
        kc::UseVirtualClock(1000 * kSecond, kNow);
        ASSERT_EQ(state_.createStatus(), STATUS_SUCCESS);
    }
    // Resetting the kernel controls keeps the virtual clock from carrying into the next test.
    void TearDown() override { kc::ResetKernelControls(); }

    StoreTestState state_{false};
};

// One change applied to BaseRule(1), and whether the changed rule must pass ValidateIpRule.
struct ValidationCase {
    const char* name;
    std::function<void(IP_RULE&)> change;
    bool valid;
};

const ValidationCase kValidationCases[] = {
    {"base", [](IP_RULE&) {}, true},
    {"version_2", [](IP_RULE& r) { r.Version = 2; }, false},
    {"size_81", [](IP_RULE& r) { r.Size = 81; }, false},
    {"id_0", [](IP_RULE& r) { r.Id = 0; }, false},
    {"reserved_byte", [](IP_RULE& r) { r.Reserved[2] = 1; }, false},
    {"action_0", [](IP_RULE& r) { r.Action = 0; }, false},
    {"action_3", [](IP_RULE& r) { r.Action = 3; }, false},
    {"allow", [](IP_RULE& r) { r.Action = IP_RULE_ACTION_ALLOW; }, true},
    {"direction_3", [](IP_RULE& r) { r.Direction = 3; }, false},
    {"family_5", [](IP_RULE& r) { r.Family = 5; }, false},
    {"flags_0",
     [](IP_RULE& r) {
         // The remote address is cleared as well, so the rule fails for its empty flags alone and
         // not for an address without its flag.
         r.Flags = 0;
         std::memset(r.RemoteAddress, 0, 16);
     },
     false},
    {"flags_above_31", [](IP_RULE& r) { r.Flags = 0x22; }, false},
    {"protocol_without_flag", [](IP_RULE& r) { r.Protocol = 6; }, false},
    {"protocol_flag_without_protocol", [](IP_RULE& r) { r.Flags |= IP_RULE_FLAG_PROTOCOL; }, false},
    {"protocol",
     [](IP_RULE& r) {
         // A protocol needs both the flag and a nonzero value; the two cases above fail with only
         // one of them.
         r.Flags |= IP_RULE_FLAG_PROTOCOL;
         r.Protocol = 6;
     },
     true},
    {"local_port_flag_port_0", [](IP_RULE& r) { r.Flags |= IP_RULE_FLAG_LOCAL_PORT; }, false},
    {"remote_port_without_flag", [](IP_RULE& r) { r.RemotePort = 3389; }, false},
    {"remote_port",
     [](IP_RULE& r) {
         r.Flags |= IP_RULE_FLAG_REMOTE_PORT;
         r.RemotePort = 3389;
     },
     true},
    {"remote_flag_zero_address", [](IP_RULE& r) { std::memset(r.RemoteAddress, 0, 16); }, false},
    {"local_address_without_flag", [](IP_RULE& r) { r.LocalAddress[0] = 1; }, false},
    {"address_with_family_any", [](IP_RULE& r) { r.Family = IP_RULE_FAMILY_ANY; }, false},
    {"ipv4_address_byte_4", [](IP_RULE& r) { r.RemoteAddress[4] = 1; }, false},
    {"ipv6_address",
     [](IP_RULE& r) {
         // An IPv6 rule may use all 16 address bytes, unlike the IPv4 case above where byte 4
         // makes the rule invalid.
         r.Family = IP_RULE_FAMILY_IPV6;
         std::memset(r.RemoteAddress, 0xFE, 16);
     },
     true},
    {"protocol_only_any_family",
     [](IP_RULE& r) {
         // Family any is refused with an address, so the address and its flag go; a protocol alone
         // is then a valid rule for every family.
         r.Family = IP_RULE_FAMILY_ANY;
         r.Flags = IP_RULE_FLAG_PROTOCOL;
         r.Protocol = 17;
         std::memset(r.RemoteAddress, 0, 16);
     },
     true},
    {"expiry_past", [](IP_RULE& r) { r.Expiry = kNow - 1; }, false},
    {"expiry_now", [](IP_RULE& r) { r.Expiry = kNow; }, false},
    {"expiry_future", [](IP_RULE& r) { r.Expiry = kNow + 1; }, true},
    {"expiry_negative", [](IP_RULE& r) { r.Expiry = -5; }, true},
};

// Each case is checked twice: directly, and inside a two-rule request whose other rule is valid.
TEST_F(RuleTableTest, Validation) {
    for (const ValidationCase& c : kValidationCases) {
        SCOPED_TRACE(c.name);
        IP_RULE rule = BaseRule(1);
        c.change(rule);
        EXPECT_EQ(ValidateIpRule(&rule, kNow) != FALSE, c.valid);
        // Through the device request, an invalid rule refuses the request and changes nothing.
        EXPECT_EQ(Add({BaseRule(99), rule}), c.valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        // Two live rules on success, none on refusal: the valid BaseRule(99) is refused with the
        // bad rule, so a request is taken whole or not at all.
        EXPECT_EQ(Counts().LiveRules, c.valid ? 2u : 0u);
        // Clearing between cases keeps ids 99 and 1 from being held, so a refused request would
        // still show 0 live rules.
        ASSERT_EQ(RuleTableClear(), STATUS_SUCCESS);
    }
}

TEST_F(RuleTableTest, RequestShapes) {
    ASSERT_EQ(Add({BaseRule(5)}), STATUS_SUCCESS);
    const std::vector<UCHAR> one = RuleRequest({BaseRule(1)});
    const std::vector<UCHAR> wrongVersion = RuleRequest({BaseRule(1)}, 2);
    const std::vector<UCHAR> none = RuleRequest({});
    // 257 rules is one over what a request takes; batches of 256 succeed in the quota test.
    const std::vector<UCHAR> tooMany = RuleRequest(std::vector<IP_RULE>(257, BaseRule(1)));
    const std::vector<UCHAR> sameId = RuleRequest({BaseRule(1), BaseRule(1)});
    struct Case {
        const char* name;
        const std::vector<UCHAR>* request;
        ULONG length;
    };
    // A one-rule request is 88 bytes: the 8-byte header that count_0 uses plus one 80-byte rule
    // (the 81-byte slot less its InUse byte). So 87 and 89 are one byte off.
    const Case addCases[] = {
        {"no_buffer", nullptr, 88},
        {"seven_bytes", &one, 7},
        {"version_2", &wrongVersion, 88},
        {"count_0", &none, 8},
        {"count_257", &tooMany, static_cast<ULONG>(tooMany.size())},
        {"one_byte_long", &one, 89},
        {"one_byte_short", &one, 87},
        {"same_id_twice", &sameId, static_cast<ULONG>(sameId.size())},
    };
    // Each request padded to the length handed over, so a length past its end is still readable.
    const auto expectRefused = [](const auto& cases, NTSTATUS (*handler)(const VOID*, ULONG)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<UCHAR> padded = c.request != nullptr ? *c.request : std::vector<UCHAR>();
            padded.resize(std::max<size_t>(padded.size(), c.length));
            // no_buffer passes a null pointer with a nonzero length, so the handler must refuse on
            // the pointer alone.
            EXPECT_EQ(handler(c.request != nullptr ? padded.data() : nullptr, c.length), STATUS_INVALID_PARAMETER);
        }
    };
    expectRefused(addCases, RuleTableAdd);

    const std::vector<UCHAR> removeOne = RemoveRequest({5});
    const std::vector<UCHAR> removeVersion = RemoveRequest({5}, 2);
    const std::vector<UCHAR> removeZero = RemoveRequest({5, 0});
    const std::vector<UCHAR> removeRepeat = RemoveRequest({5, 6, 5});
    const std::vector<UCHAR> removeTooMany = RemoveRequest(std::vector<uint64_t>(257, 5));
    // A one-id remove request is 16 bytes, the 8-byte header and one 8-byte id, so 17 is one byte
    // long.
    const Case removeCases[] = {
        {"no_buffer", nullptr, 16},
        {"version_2", &removeVersion, 16},
        {"count_257", &removeTooMany, static_cast<ULONG>(removeTooMany.size())},
        {"one_byte_long", &removeOne, 17},
        {"zero_id", &removeZero, static_cast<ULONG>(removeZero.size())},
        {"repeated_id", &removeRepeat, static_cast<ULONG>(removeRepeat.size())},
    };
    expectRefused(removeCases, RuleTableRemove);
    EXPECT_EQ(Counts().LiveRules, 1u) << "refused requests change nothing";
    // Id 77 is not held; the request is accepted and the live count stays 1.
    EXPECT_EQ(Remove({77}), STATUS_SUCCESS) << "unknown ids are ignored";
    EXPECT_EQ(Counts().LiveRules, 1u);
    EXPECT_EQ(Remove({5}), STATUS_SUCCESS);
    EXPECT_EQ(Counts().LiveRules, 0u);
}

TEST_F(RuleTableTest, QuotaCountsOnlyNewRules) {
    auto batch = [](uint64_t firstId, size_t count) {
        std::vector<IP_RULE> rules;
        for (size_t i = 0; i < count; ++i) rules.push_back(BaseRule(firstId + i));
        return rules;
    };
    // Fifteen batches of 256 (first ids 1, 257, … 3585) fill slots 0 to 3839 in order.
    for (uint64_t first = 1; first <= 3840; first += 256) ASSERT_EQ(Add(batch(first, 256)), STATUS_SUCCESS);
    ASSERT_EQ(Add(batch(3841, 1)), STATUS_SUCCESS);
    ASSERT_EQ(Counts().LiveRules, 3841u);

    // The quota counts only new ids: 3,841 live plus 256 new is 4,097, over the 4,096 capacity, so
    // the whole batch is refused.
    EXPECT_EQ(Add(batch(5000, 256)), STATUS_QUOTA_EXCEEDED);  // 3,841 + 256 = 4,097
    EXPECT_EQ(Counts().LiveRules, 3841u);
    // After the refused batch, slot 3841, the lowest free slot, is still free, so the refused
    // batch wrote nothing into it.
    EXPECT_EQ(state_.state()->RuleTable[3841].InUse, 0) << "nothing was written";

    // Id 3841 sits in slot 3840, so removing it leaves exactly 3,840 live rules.
    ASSERT_EQ(Remove({3841}), STATUS_SUCCESS);
    EXPECT_EQ(Add(batch(5000, 256)), STATUS_SUCCESS);  // 3,840 + 256 = 4,096
    EXPECT_EQ(Counts().LiveRules, 4096u);
    // A full table still takes replacements of rules it holds.
    std::vector<IP_RULE> replacements = batch(1, 256);
    for (IP_RULE& rule : replacements) rule.Action = IP_RULE_ACTION_ALLOW;
    // All 256 ids are already held, so none counts against the full table; each is rewritten in
    // its own slot.
    EXPECT_EQ(Add(replacements), STATUS_SUCCESS);
    const IP_RULE_COUNTS counts = Counts();
    EXPECT_EQ(counts.LiveRules, 4096u);
    EXPECT_EQ(counts.AllowRules, 256u);
    EXPECT_EQ(counts.BlockRules, 3840u);
    // A single new id on a full table is still over quota.
    EXPECT_EQ(Add(batch(9000, 1)), STATUS_QUOTA_EXCEEDED);
}

TEST_F(RuleTableTest, ReplaceInPlaceAndLowestFreeSlot) {
    // Ids 1, 2 and 3 take slots 0, 1 and 2 in request order.
    ASSERT_EQ(Add({BaseRule(1), BaseRule(2), BaseRule(3)}), STATUS_SUCCESS);
    IP_RULE allow = BaseRule(2);
    allow.Action = IP_RULE_ACTION_ALLOW;
    ASSERT_EQ(Add({allow}), STATUS_SUCCESS);
    IP_RULE_COUNTS counts = Counts();
    EXPECT_EQ(counts.LiveRules, 3u);
    EXPECT_EQ(counts.BlockRules, 2u);
    EXPECT_EQ(counts.AllowRules, 1u);
    EXPECT_EQ(uint32_t{state_.state()->RuleTable[1].Rule.Action}, IP_RULE_ACTION_ALLOW) << "replaced in its slot";

    ASSERT_EQ(Remove({2}), STATUS_SUCCESS);
    // Removing id 2 freed slot 1, the lowest free slot, so id 4 lands there rather than in slot 3.
    ASSERT_EQ(Add({BaseRule(4)}), STATUS_SUCCESS);
    EXPECT_EQ(uint64_t{state_.state()->RuleTable[1].Rule.Id}, 4u);
    EXPECT_EQ(state_.state()->LiveRules, 3);
}

// Requests that mix replacements and new rules, ids in no order, over a table with holes: every rule
// lands where the plain placement puts it (its id's slot, else the lowest free slot, in request order).
TEST_F(RuleTableTest, MixedRequestsLandWhereThePlainPlacementPutsThem) {
    // A fixed seed makes every round reproducible.
    std::mt19937_64 random(18);
    // The model of the table: slot index to id, so expected placements can be traced without the
    // driver.
    std::vector<uint64_t> model(QVWARDEN_RULE_CAPACITY, 0);  // id per slot, 0 = free
    uint64_t nextId = 1;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint64_t> live;
        for (uint64_t id : model) {
            if (id != 0) live.push_back(id);
        }
        std::shuffle(live.begin(), live.end(), random);
        std::vector<IP_RULE> rules;
        // Up to 63 held ids are sent again as replacements.
        const size_t replaced = std::min<size_t>(live.size(), random() % 64);
        for (size_t i = 0; i < replaced; ++i) rules.push_back(BaseRule(live[i]));
        const size_t room = QVWARDEN_RULE_CAPACITY - live.size();
        // New rules stop at the free room or at 256 rules in the request, so the request is never
        // refused for quota or size.
        for (size_t i = random() % 200; i > 0 && rules.size() - replaced < room && rules.size() < 256; --i)
            rules.push_back(BaseRule(nextId++ * 7919 % 100003 + 1000000 * (random() % 1000)));
        // An empty request is skipped because a count of 0 is refused.
        if (rules.empty()) continue;
        std::shuffle(rules.begin(), rules.end(), random);
        for (IP_RULE& rule : rules) rule.Action = random() % 2 ? IP_RULE_ACTION_ALLOW : IP_RULE_ACTION_BLOCK;
        ASSERT_EQ(Add(rules), STATUS_SUCCESS);
        // Placement replayed in request order: a held id keeps its slot, a new id takes the lowest
        // free slot at that moment, so earlier new rules push later ones up.
        for (const IP_RULE& rule : rules) {
            auto slot = std::find(model.begin(), model.end(), rule.Id);
            if (slot == model.end()) slot = std::find(model.begin(), model.end(), 0u);
            *slot = rule.Id;
        }
        std::vector<uint64_t> gone;
        for (uint64_t id : model) {
            // About one live id in five is removed, capped at 256 per request.
            if (id != 0 && random() % 5 == 0 && gone.size() < 256) gone.push_back(id);
        }
        if (!gone.empty()) {
            ASSERT_EQ(Remove(gone), STATUS_SUCCESS);
        }
        for (uint64_t& id : model) {
            if (std::find(gone.begin(), gone.end(), id) != gone.end()) id = 0;
        }
        // Every slot is checked, free ones included, so a rule placed one slot off fails here.
        for (size_t slot = 0; slot < model.size(); ++slot) {
            const RULE_SLOT& actual = state_.state()->RuleTable[slot];
            ASSERT_EQ(actual.InUse != 0, model[slot] != 0) << "slot " << slot;
            if (model[slot] != 0) {
                ASSERT_EQ(uint64_t{actual.Rule.Id}, model[slot]) << "slot " << slot;
            }
        }
    }
}

// Random tables (holes, expired rules, and ids held twice, which only a damaged table has) and random
// requests of present and unknown ids: the one pass under the lock leaves every slot as the
// slot-by-slot search for each id in turn leaves it (the first live slot of each id freed).
TEST_F(RuleTableTest, RemovalsLeaveTheTableAsTheSearchForEachIdInTurnLeavesIt) {
    std::mt19937_64 random(43);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Slots are written directly, bypassing Add, to build tables Add never makes: duplicate
        // ids and already expired rules.
        RULE_SLOT* table = state_.state()->RuleTable;
        std::memset(table, 0, sizeof(RULE_SLOT) * QVWARDEN_RULE_CAPACITY);
        std::vector<uint64_t> held;
        const uint64_t idRange = 300 + random() % 6000;  // more ids than a request takes
        for (ULONG slot = 0; slot < QVWARDEN_RULE_CAPACITY; ++slot) {
            // About one slot in eight stays free as a hole.
            if (random() % 8 == 0) continue;
            const uint64_t id =
                random() % 50 == 0 && !held.empty() ? held[random() % held.size()] : 1 + random() % idRange;
            table[slot].InUse = 1;
            table[slot].Rule = BaseRule(id);
            table[slot].Rule.Action = random() % 3 == 0 ? IP_RULE_ACTION_ALLOW : IP_RULE_ACTION_BLOCK;
            // About one rule in 40 already expired at kNow, so Remove's purge has work to do.
            if (random() % 40 == 0) table[slot].Rule.Expiry = kNow - 1;
            held.push_back(id);
        }
        // Counters are recomputed from the hand-written slots so the later count checks compare
        // against a consistent start.
        RecountRules(nullptr);
        std::vector<uint64_t> ids;
        // Ids are kept distinct because a repeated id refuses the request; about a third may be
        // unknown ids, up to twice the held range.
        for (size_t want = 1 + random() % 256; ids.size() < want;) {
            const uint64_t id = random() % 3 == 0 ? 1 + random() % (2 * idRange) : held[random() % held.size()];
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }

        std::vector<RULE_SLOT> expected(table, table + QVWARDEN_RULE_CAPACITY);
        for (RULE_SLOT& slot : expected) {
            // Expected result, first step: every live slot with an expiry above 0 and not later
            // than kNow is zeroed, as the purge does.
            if (slot.InUse && slot.Rule.Expiry > 0 && slot.Rule.Expiry <= kNow) slot = RULE_SLOT{};
        }
        // Then, for each requested id in order, only the first live slot holding it is freed; a
        // second copy of a duplicated id stays.
        for (const uint64_t id : ids) {
            for (RULE_SLOT& slot : expected) {
                if (slot.InUse && slot.Rule.Id == id) {
                    slot = RULE_SLOT{};
                    break;
                }
            }
        }
        // The counters expected after the removal, recomputed from the expected slots.
        LONG live = 0, block = 0, allow = 0;
        for (const RULE_SLOT& slot : expected) {
            if (!slot.InUse) continue;
            ++live;
            (slot.Rule.Action == IP_RULE_ACTION_ALLOW ? allow : block) += 1;
        }

        ASSERT_EQ(Remove(ids), STATUS_SUCCESS);
        for (ULONG slot = 0; slot < QVWARDEN_RULE_CAPACITY; ++slot) {
            // Whole-slot compare: a freed slot must be all zero, not merely have InUse cleared.
            ASSERT_EQ(std::memcmp(&table[slot], &expected[slot], sizeof(RULE_SLOT)), 0) << "slot " << slot;
        }
        EXPECT_EQ(state_.state()->LiveRules, live);
        EXPECT_EQ(state_.state()->BlockRules, block);
        EXPECT_EQ(state_.state()->AllowRules, allow);
    }
}

TEST_F(RuleTableTest, ExpiredRulesDisappearAndAreReportedOnce) {
    IP_RULE expiring = BaseRule(1);
    // Expires ten seconds after kNow; BaseRule(2) has no expiry.
    expiring.Expiry = kNow + 10 * kSecond;
    ASSERT_EQ(Add({expiring, BaseRule(2)}), STATUS_SUCCESS);
    EXPECT_EQ(Counts().LiveRules, 2u);

    // The clock now equals the expiry exactly, and an expiry not later than now counts as expired.
    kc::AdvanceClock(10 * kSecond);
    IP_RULE_COUNTS counts = Counts();
    EXPECT_EQ(counts.LiveRules, 1u);
    EXPECT_EQ(counts.BlockRules, 1u);
    EXPECT_EQ(counts.PurgedRules, 1u);
    // The purged count covers only what that request purged, so the next call reports 0.
    EXPECT_EQ(Counts().PurgedRules, 0u);

    // An expiring rule is purged by the match too, and no longer decides.
    expiring.Id = 3;
    // Now at kNow + 10 s, rule 3 expires at kNow + 20 s; it and block rule 2 are equally specific,
    // so the tie goes to allow.
    expiring.Action = IP_RULE_ACTION_ALLOW;
    expiring.Expiry = kNow + 20 * kSecond;
    ASSERT_EQ(Add({expiring}), STATUS_SUCCESS);
    // The tuple carries only direction, family and remote address, all the base rule looks at.
    CONNECTION_TUPLE tuple = {};
    tuple.Direction = IP_RULE_DIRECTION_OUTBOUND;
    tuple.Family = IP_RULE_FAMILY_IPV4;
    tuple.HasRemoteAddress = TRUE;
    std::memcpy(tuple.RemoteAddress, kAddressA, 4);
    ULONG verdict = 0;
    ASSERT_TRUE(RuleTableMatch(&tuple, &verdict));
    EXPECT_EQ(verdict, RULE_VERDICT_ALLOW);
    // The clock reaches rule 3's expiry, so the match purges it and block rule 2 alone decides.
    kc::AdvanceClock(10 * kSecond);
    ASSERT_TRUE(RuleTableMatch(&tuple, &verdict));
    EXPECT_EQ(verdict, RULE_VERDICT_BLOCK);
    // The allow counter drops to 0, showing the match recounted after its purge.
    EXPECT_EQ(state_.state()->AllowRules, 0);
}

TEST_F(RuleTableTest, CountsAndClear) {
    ASSERT_EQ(Add({BaseRule(1), BaseRule(2)}), STATUS_SUCCESS);
    UCHAR output[16] = {};
    // Preset to a nonzero value so the reset to 0 on failure is visible.
    ULONG bytes = 99;
    // 15 bytes is one short of the 16-byte counts.
    EXPECT_EQ(RuleTableGetCounts(output, 15, &bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(RuleTableClear(), STATUS_SUCCESS);
    EXPECT_EQ(Counts().LiveRules, 0u);
    EXPECT_EQ(state_.state()->BlockRules, 0);
    CONNECTION_TUPLE tuple = {};
    ULONG verdict = 7;
    EXPECT_FALSE(RuleTableMatch(&tuple, &verdict));

    // After the free the capacity is 0, and every request answers STATUS_DEVICE_NOT_READY.
    RuleTableFree();
    EXPECT_EQ(Add({BaseRule(1)}), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Remove({1}), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(RuleTableGetCounts(output, 16, &bytes), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(RuleTableClear(), STATUS_DEVICE_NOT_READY);
}

struct MatchCase {
    const char* name;
    std::vector<IP_RULE> rules;
    uint16_t remotePort;  // of the tuple: outbound TCP to 10.0.0.1
    bool matched;
    ULONG verdict;
};

// BaseRule with its action set and one optional change, so each case differs from the base rule
// only where it says.
IP_RULE Rule(
    uint64_t id, uint32_t action, const std::function<void(IP_RULE&)>& change = [](IP_RULE&) {}) {
    IP_RULE rule = BaseRule(id);
    rule.Action = action;
    change(rule);
    return rule;
}

void RemotePort3389(IP_RULE& r) {
    r.Flags |= IP_RULE_FLAG_REMOTE_PORT;
    r.RemotePort = 3389;
}

// BaseRule has specificity 2; each extra field a rule sets (a remote port, an outbound direction)
// makes it more specific than the base rule.
TEST_F(RuleTableTest, MostSpecificRuleDecides) {
    const std::vector<MatchCase> cases = {
        {"block_more_specific_port_3389",
         {Rule(1, IP_RULE_ACTION_ALLOW), Rule(2, IP_RULE_ACTION_BLOCK, RemotePort3389)},
         3389,
         true,
         RULE_VERDICT_BLOCK},
        {"block_not_matching_port_80",
         {Rule(1, IP_RULE_ACTION_ALLOW), Rule(2, IP_RULE_ACTION_BLOCK, RemotePort3389)},
         80,
         true,
         RULE_VERDICT_ALLOW},
        {"tie_goes_to_allow",
         {Rule(1, IP_RULE_ACTION_BLOCK), Rule(2, IP_RULE_ACTION_ALLOW)},
         80,
         true,
         RULE_VERDICT_ALLOW},
        {"allow_more_specific",
         {Rule(1, IP_RULE_ACTION_BLOCK), Rule(2, IP_RULE_ACTION_ALLOW, RemotePort3389)},
         3389,
         true,
         RULE_VERDICT_ALLOW},
        {"block_only", {Rule(1, IP_RULE_ACTION_BLOCK)}, 80, true, RULE_VERDICT_BLOCK},
        {"direction_counts_as_specific",
         {Rule(1, IP_RULE_ACTION_ALLOW),
          Rule(2, IP_RULE_ACTION_BLOCK, [](IP_RULE& r) { r.Direction = IP_RULE_DIRECTION_OUTBOUND; })},
         80,
         true,
         RULE_VERDICT_BLOCK},
        {"other_direction",
         {Rule(1, IP_RULE_ACTION_BLOCK, [](IP_RULE& r) { r.Direction = IP_RULE_DIRECTION_INBOUND; })},
         80,
         false,
         0},
        {"other_family",
         {Rule(1, IP_RULE_ACTION_BLOCK,
               [](IP_RULE& r) {
                   // An IPv6 rule never matches the IPv4 tuple, even with its address bytes set.
                   r.Family = IP_RULE_FAMILY_IPV6;
                   r.RemoteAddress[15] = 1;
               })},
         80,
         false,
         0},
        {"other_address", {Rule(1, IP_RULE_ACTION_BLOCK, [](IP_RULE& r) { r.RemoteAddress[3] = 2; })}, 80, false, 0},
        {"protocol_any_family",
         {Rule(1, IP_RULE_ACTION_BLOCK,
               [](IP_RULE& r) {
                   // With family any and only a protocol, the rule matches the IPv4 TCP tuple.
                   r.Family = IP_RULE_FAMILY_ANY;
                   r.Flags = IP_RULE_FLAG_PROTOCOL;
                   r.Protocol = 6;
                   std::memset(r.RemoteAddress, 0, 16);
               })},
         80,
         true,
         RULE_VERDICT_BLOCK},
        {"other_protocol",
         {Rule(1, IP_RULE_ACTION_BLOCK,
               [](IP_RULE& r) {
                   // Protocol 17 against the tuple's 6 means no match.
                   r.Flags |= IP_RULE_FLAG_PROTOCOL;
                   r.Protocol = 17;
               })},
         80,
         false,
         0},
        {"tuple_lacks_local_port",
         {Rule(1, IP_RULE_ACTION_BLOCK,
               [](IP_RULE& r) {
                   // A rule that needs a local port does not match a tuple that has none
                   // (HasLocalPort stays FALSE).
                   r.Flags |= IP_RULE_FLAG_LOCAL_PORT;
                   r.LocalPort = 50000;
               })},
         80,
         false,
         0},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is cleared before each case, so rules from an earlier case cannot decide this
        // one.
        ASSERT_EQ(RuleTableClear(), STATUS_SUCCESS);
        ASSERT_EQ(Add(c.rules), STATUS_SUCCESS);
        CONNECTION_TUPLE tuple = {};
        tuple.Direction = IP_RULE_DIRECTION_OUTBOUND;
        tuple.Family = IP_RULE_FAMILY_IPV4;
        tuple.HasProtocol = TRUE;
        tuple.Protocol = 6;
        tuple.HasRemotePort = TRUE;
        tuple.RemotePort = c.remotePort;
        tuple.HasRemoteAddress = TRUE;
        std::memcpy(tuple.RemoteAddress, kAddressA, 4);
        std::memset(tuple.RemoteAddress + 4, 0xAB, 12);  // an IPv4 rule compares the first four bytes only
        // Preset to 0; the cases that expect no match expect this same 0.
        ULONG verdict = 0;
        EXPECT_EQ(RuleTableMatch(&tuple, &verdict) != FALSE, c.matched);
        EXPECT_EQ(verdict, c.verdict);
    }
}

}  // namespace
