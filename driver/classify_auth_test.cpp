// Connection authorization through the whole driver: injected connect and accept attempts classified
// by the engine's callouts against the rules and the IP set loaded through the device, the values a
// layer may or may not supply, the IPv4 byte order of the set's key, and the block events read back.
#include "driver/classify_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/testing/filtering_driver.h"

namespace qvwarden_test {
namespace {

using host::ConnectionDirection;

// Cases with a single rule use this id. The two-rule cases use ids 1 and 2 directly.
constexpr uint64_t kRuleId = 1;

// A rule of `action` on the remote address of `attempt` (its family, both directions), with more
// conditions added by `more`.
_IP_RULE RemoteRule(uint64_t id, uint32_t action, const host::ConnectionAttempt& attempt,
                    const std::function<void(_IP_RULE&)>& more = {}) {
    // Value-initialising zeroes every other field, so only the family, direction and remote
    // address constrain the rule. Four or sixteen bytes are copied, in the order the attempt
    // stores them.
    _IP_RULE rule{};
    rule.Version = IP_RULE_VERSION;
    rule.Size = sizeof(_IP_RULE);
    rule.Id = id;
    rule.Action = action;
    rule.Direction = IP_RULE_DIRECTION_BOTH;
    rule.Family = attempt.family == 4 ? IP_RULE_FAMILY_IPV4 : IP_RULE_FAMILY_IPV6;
    rule.Flags = IP_RULE_FLAG_REMOTE_ADDRESS;
    std::copy(attempt.remoteAddress.begin(), attempt.remoteAddress.begin() + (attempt.family == 4 ? 4 : 16),
              rule.RemoteAddress);
    // `more` runs last, so it can add conditions or overwrite what was set above.
    if (more) more(rule);
    return rule;
}

void WithRemotePort(_IP_RULE& rule, uint16_t port) {
    // The flag is ORed in, so the remote-address condition stays and the rule becomes strictly
    // more specific.
    rule.Flags |= IP_RULE_FLAG_REMOTE_PORT;
    rule.RemotePort = port;
}

// Any family, any address: only the protocol.
_IP_RULE ProtocolRule(uint64_t id, uint32_t action, uint8_t protocol) {
    // With IP_RULE_FAMILY_ANY and only IP_RULE_FLAG_PROTOCOL set, the rule matches any connection
    // that carries the given protocol number.
    _IP_RULE rule{};
    rule.Version = IP_RULE_VERSION;
    rule.Size = sizeof(_IP_RULE);
    rule.Id = id;
    rule.Action = action;
    rule.Direction = IP_RULE_DIRECTION_BOTH;
    rule.Family = IP_RULE_FAMILY_ANY;
    rule.Flags = IP_RULE_FLAG_PROTOCOL;
    rule.Protocol = protocol;
    return rule;
}

// kAcceptV4 uses the same two addresses as kConnectV4 with the direction and ports reversed.
// Attempts without a sixth argument carry protocol 6, which the protocol-6 rules below rely on.
// kDatagramV4 carries 17.
const host::ConnectionAttempt kConnectV4 =
    host::MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "198.51.100.7", 443);
const host::ConnectionAttempt kAcceptV4 =
    host::MakeAttempt(ConnectionDirection::Inbound, "10.1.1.1", 3389, "198.51.100.7", 61000);
const host::ConnectionAttempt kConnectV6 =
    host::MakeAttempt(ConnectionDirection::Outbound, "2001:db8::1", 50000, "2001:db8:5::7", 443);
// With an unspecified remote address, neither the tuple getter nor the key getter succeeds. A set
// entry and a protocol-6 rule therefore both stay unused.
const host::ConnectionAttempt kUnspecifiedV4 =
    host::MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "0.0.0.0", 443);
const host::ConnectionAttempt kUnspecifiedV6 =
    host::MakeAttempt(ConnectionDirection::Outbound, "2001:db8::1", 50000, "::", 443);
const host::ConnectionAttempt kDatagramV4 =
    host::MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "198.51.100.7", 53, 17);

// Models the verdict and rights an earlier filter left behind, for the cases that do not start
// from kFresh.
FWPS_CLASSIFY_OUT0 Initial(FWP_ACTION_TYPE action, UINT32 rights) {
    FWPS_CLASSIFY_OUT0 out{};
    out.actionType = action;
    out.rights = rights;
    return out;
}

// remoteInSet adds the attempt's remote address to the IP set before injection. events is the
// number of block notifications expected to be read back afterwards.
struct AuthCase {
    const char* name;
    host::ConnectionAttempt attempt;
    bool remoteInSet;
    std::vector<_IP_RULE> rules;
    FWPS_CLASSIFY_OUT0 initial;
    FWP_ACTION_TYPE action;  // at the end
    bool writeRight;         // still held at the end
    size_t events;
};

// Cases starting from kFresh that end in PERMIT expect the write right still held, so kFresh
// carries it.
const FWPS_CLASSIFY_OUT0 kFresh = host::FreshClassifyOut();
constexpr UINT32 kWrite = FWPS_RIGHT_ACTION_WRITE;

// The order of checks follows DecideAuthorization. A matching allow rule beats a set hit, and a
// block rule blocks without an event. Only a set hit queues one. With two rules on one address,
// the one that also names port 443 wins, whichever its action. Without the write right, a block
// still replaces an earlier PERMIT, but a CONTINUE is left unchanged. A rule on the IPv6 address
// does not match the IPv4 attempt.
const AuthCase kAuthCases[] = {
    {"NothingLoadedPermits", kConnectV4, false, {}, kFresh, FWP_ACTION_PERMIT, true, 0},
    {"SetBlocksHardWithOneEvent", kConnectV4, true, {}, kFresh, FWP_ACTION_BLOCK, false, 1},
    {"SetBlocksAnAccept", kAcceptV4, true, {}, kFresh, FWP_ACTION_BLOCK, false, 1},
    {"SetBlocksIpv6", kConnectV6, true, {}, kFresh, FWP_ACTION_BLOCK, false, 1},
    {"AddressOutsideTheSetPermits",
     kConnectV4,
     false,
     {RemoteRule(kRuleId, IP_RULE_ACTION_ALLOW, kConnectV6)},
     kFresh,
     FWP_ACTION_PERMIT,
     true,
     0},
    {"AllowRuleBeatsTheSet",
     kConnectV4,
     true,
     {RemoteRule(kRuleId, IP_RULE_ACTION_ALLOW, kConnectV4)},
     kFresh,
     FWP_ACTION_PERMIT,
     true,
     0},
    {"BlockRuleBlocksWithoutEvent",
     kConnectV4,
     true,
     {RemoteRule(kRuleId, IP_RULE_ACTION_BLOCK, kConnectV4)},
     kFresh,
     FWP_ACTION_BLOCK,
     false,
     0},
    {"BlockRuleBlocksIpv6",
     kConnectV6,
     false,
     {RemoteRule(kRuleId, IP_RULE_ACTION_BLOCK, kConnectV6)},
     kFresh,
     FWP_ACTION_BLOCK,
     false,
     0},
    {"MoreSpecificAllowWins",
     kConnectV4,
     true,
     {RemoteRule(1, IP_RULE_ACTION_BLOCK, kConnectV4),
      RemoteRule(2, IP_RULE_ACTION_ALLOW, kConnectV4, [](_IP_RULE& r) { WithRemotePort(r, 443); })},
     kFresh,
     FWP_ACTION_PERMIT,
     true,
     0},
    {"MoreSpecificBlockWins",
     kConnectV4,
     false,
     {RemoteRule(1, IP_RULE_ACTION_ALLOW, kConnectV4),
      RemoteRule(2, IP_RULE_ACTION_BLOCK, kConnectV4, [](_IP_RULE& r) { WithRemotePort(r, 443); })},
     kFresh,
     FWP_ACTION_BLOCK,
     false,
     0},
    {"ProtocolRuleBlocksItsProtocol",
     kDatagramV4,
     false,
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 17)},
     kFresh,
     FWP_ACTION_BLOCK,
     false,
     0},
    {"ProtocolRuleLeavesOthers",
     kConnectV4,
     false,
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 17)},
     kFresh,
     FWP_ACTION_PERMIT,
     true,
     0},
    {"UnspecifiedIpv4IsNeitherMatchedNorLookedUp",
     kUnspecifiedV4,
     true,
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     kFresh,
     FWP_ACTION_PERMIT,
     true,
     0},
    {"UnspecifiedIpv6IsNeitherMatchedNorLookedUp",
     kUnspecifiedV6,
     true,
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     kFresh,
     FWP_ACTION_PERMIT,
     true,
     0},
    {"ExistingBlockIsKept",
     kConnectV4,
     true,
     {RemoteRule(kRuleId, IP_RULE_ACTION_ALLOW, kConnectV4)},
     Initial(FWP_ACTION_BLOCK, kWrite),
     FWP_ACTION_BLOCK,
     true,
     0},
    {"SetHitVetoesAPermitWithoutTheWriteRight",
     kConnectV4,
     true,
     {},
     Initial(FWP_ACTION_PERMIT, 0),
     FWP_ACTION_BLOCK,
     false,
     1},
    {"RuleBlockVetoesAPermitWithoutTheWriteRight",
     kConnectV4,
     false,
     {RemoteRule(kRuleId, IP_RULE_ACTION_BLOCK, kConnectV4)},
     Initial(FWP_ACTION_PERMIT, 0),
     FWP_ACTION_BLOCK,
     false,
     0},
    {"NoVerdictIsWrittenWithoutTheWriteRight",
     kConnectV4,
     false,
     {ProtocolRule(kRuleId, IP_RULE_ACTION_ALLOW, 6)},
     Initial(FWP_ACTION_CONTINUE, 0),
     FWP_ACTION_CONTINUE,
     false,
     0},
};

// FilteringDriverTest supplies the loaded driver and the helpers for the set, the rules and
// events. WithParamInterface feeds it one AuthCase per test.
class AuthorizationTest : public FilteringDriverTest, public testing::WithParamInterface<AuthCase> {};

TEST_P(AuthorizationTest, DecidesByRulesThenTheSet) {
    const AuthCase& c = GetParam();
    // The set and the rules are loaded before the connection is injected, so the classify sees
    // them through the counters.
    if (c.remoteInSet) AddIpAddress(c.attempt);
    if (!c.rules.empty()) AddRules(c.rules);
    const host::Verdict verdict = host::InjectConnection(c.attempt, c.initial);
    EXPECT_EQ(verdict.classifyOut.actionType, c.action);
    // permitted must be the exact inverse of a final BLOCK, so a final CONTINUE counts as
    // permitted.
    EXPECT_EQ(verdict.permitted, c.action != FWP_ACTION_BLOCK);
    EXPECT_EQ((verdict.classifyOut.rights & FWPS_RIGHT_ACTION_WRITE) != 0, c.writeRight);
    const std::vector<_BLOCK_NOTIFICATION> events = ReadEvents();
    ASSERT_EQ(events.size(), c.events);
    for (const _BLOCK_NOTIFICATION& event : events) {
        EXPECT_EQ(event.Kind, BLOCK_KIND_IP);
        // Each event's direction follows the attempt: an accept at the recv-accept layer is
        // inbound, and a connect is outbound.
        EXPECT_EQ(event.Direction, c.attempt.direction == ConnectionDirection::Inbound ? BLOCK_DIRECTION_INBOUND
                                                                                       : BLOCK_DIRECTION_OUTBOUND);
    }
}

// The case names become test names, so each must be unique and usable as a test identifier.
INSTANTIATE_TEST_SUITE_P(Cases, AuthorizationTest, testing::ValuesIn(kAuthCases),
                         [](const testing::TestParamInfo<AuthCase>& param) { return param.param.name; });

// The values a layer hands over decide what the classify may use.
struct ValuesCase {
    const char* name;
    // Edits the connect-layer values built for kConnectV4 before they are classified, to remove,
    // retype or rewrite one value.
    std::function<void(host::LayerValues&)> change;
    std::vector<_IP_RULE> rules;
    bool remoteInSet;
    bool permitted;
};

// Returns the value itself, so a case can change its type and its payload in place.
FWP_VALUE0& At(host::LayerValues& layer, UINT32 index) { return layer.values[index].value; }

// Each case loads a protocol-6 rule, a remote-address rule or a set entry that would block
// unchanged values. permitted says whether the edit defeats it. resize(6) keeps only the first six
// values; the remote address is expected to lie beyond them.
const ValuesCase kValuesCases[] = {
    {"RemoteAddressBeyondTheCount",
     [](host::LayerValues& v) { v.values.resize(6); },
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     true,
     true},
    {"RemoteAddressOfAnotherType",
     [](host::LayerValues& v) { At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS).type = FWP_UINT16; },
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     true,
     true},
    {"NoValuesAtAll",
     [](host::LayerValues& v) { v.values.clear(); },
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     true,
     true},
    {"ProtocolAsUint16",
     [](host::LayerValues& v) {
         // A protocol given as UINT16 is still read, and 6 matches the protocol-6 rule, so the
         // datagram is blocked.
         At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL).type = FWP_UINT16;
         At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL).uint16 = 6;
     },
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     false,
     false},
    {"ProtocolAsUint32",
     [](host::LayerValues& v) {
         At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL).type = FWP_UINT32;
         At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL).uint32 = 6;
     },
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     false,
     false},
    {"ProtocolAbove255IsNotTruncated",
     [](host::LayerValues& v) {
         // 0x106 is above 255, so the protocol is left unset rather than truncated to 6; the
         // protocol-6 rule does not match.
         At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL).type = FWP_UINT32;
         At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL).uint32 = 0x106;
     },
     {ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6)},
     false,
     true},
    {"RemotePortMissing",
     [](host::LayerValues& v) { At(v, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT).type = FWP_EMPTY; },
     {RemoteRule(kRuleId, IP_RULE_ACTION_BLOCK, kConnectV4, [](_IP_RULE& r) { WithRemotePort(r, 443); })},
     false,
     true},
    {"LocalAddressFirstOctetFirst",
     [](host::LayerValues&) {},
     {[] {
         _IP_RULE rule = ProtocolRule(kRuleId, IP_RULE_ACTION_BLOCK, 6);
         rule.Family = IP_RULE_FAMILY_IPV4;
         rule.Flags |= IP_RULE_FLAG_LOCAL_ADDRESS;
         const UCHAR local[4] = {10, 1, 1, 1};
         std::copy(local, local + 4, rule.LocalAddress);
         return rule;
     }()},
     false,
     false},
    {"ValuesOfAnotherLayerAreNotLookedUp",
     [](host::LayerValues& v) {
         // An IPv4 address offered at the IPv6 connect layer is of the wrong type there.
         v.layerId = FWPS_LAYER_ALE_AUTH_CONNECT_V6;
     },
     {},
     true,
     true},
};

class LayerValuesTest : public FilteringDriverTest, public testing::WithParamInterface<ValuesCase> {};

TEST_P(LayerValuesTest, AValueCountsOnlyWhenPresentWithItsType) {
    const ValuesCase& c = GetParam();
    if (c.remoteInSet) AddIpAddress(kConnectV4);
    if (!c.rules.empty()) AddRules(c.rules);
    // AuthLayerValues builds the IPv4 connect-layer values for kConnectV4; InjectValues classifies
    // them after the edit.
    host::LayerValues values = host::AuthLayerValues(kConnectV4);
    c.change(values);
    EXPECT_EQ(host::InjectValues(values).permitted, c.permitted);
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerValuesTest, testing::ValuesIn(kValuesCases),
                         [](const testing::TestParamInfo<ValuesCase>& param) { return param.param.name; });

using ConnectionEventTest = FilteringDriverTest;

// The key of 1.2.3.4 is its host-order value stored little-endian: the hashed bytes are 4, 3, 2, 1.
TEST_F(ConnectionEventTest, Ipv4KeyIsTheHostOrderValueAndTheEventCarriesItsHashes) {
    constexpr ULONG64 kH1 = 0xB345225E3644EDB5ull;
    constexpr ULONG64 kH2 = 0x72A3ED6FC2611341ull;
    // One hash pair is added, and a read is left pending. Its completion is what shows that an
    // event was queued.
    ASSERT_EQ(Control(Device(), IOCTL_ADD_IP_HASHES, MakeHashBatch({{kH1, kH2}}), 0).status, STATUS_SUCCESS);
    const kernel::IoRequestPtr read = StartRead(Device());
    ASSERT_FALSE(kernel::IsCompleted(read));

    const auto reversed = host::MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "4.3.2.1", 443);
    EXPECT_TRUE(host::InjectConnection(reversed).permitted);
    EXPECT_FALSE(kernel::IsCompleted(read));

    const auto attempt = host::MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "1.2.3.4", 443);
    EXPECT_FALSE(host::InjectConnection(attempt).permitted);
    const kernel::IoResult result = kernel::WaitForCompletion(read);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const std::vector<_BLOCK_NOTIFICATION> events = Records(result.output);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].h1, kH1);
    EXPECT_EQ(events[0].h2, kH2);
    EXPECT_EQ(events[0].Direction, BLOCK_DIRECTION_OUTBOUND);
    EXPECT_EQ(events[0].Kind, BLOCK_KIND_IP);
    // The clock has not been advanced, so the event carries the start time.
    EXPECT_EQ(events[0].SystemTime, static_cast<uint64_t>(kStartSystemTime));

    IP_KEY key;
    host::LayerValues values = host::AuthLayerValues(attempt);
    // The values are wrapped as the layer would pass them (layer id, count, array), so that
    // GetRemoteIpKeyV4 can be called directly.
    FWPS_INCOMING_VALUES0 incoming{values.layerId, static_cast<UINT32>(values.values.size()), values.values.data()};
    ASSERT_TRUE(GetRemoteIpKeyV4(&incoming, &key));
    EXPECT_EQ(key.IsV6, 0);
    EXPECT_EQ(std::vector<UCHAR>(key.Bytes, key.Bytes + 4), (std::vector<UCHAR>{4, 3, 2, 1}));
}

TEST_F(ConnectionEventTest, EveryRefusedConnectionIsReportedOnceTheRateLimitAllows) {
    AddIpAddress(kConnectV4);
    AddIpAddress(kConnectV6);
    EXPECT_FALSE(host::InjectConnection(kConnectV4).permitted);
    // The 200 ms steps let the rate limit report a new pair. kConnectV6 is a different pair from
    // kConnectV4, so its event arrives.
    kernel::AdvanceClock(200 * kMillisecond);
    EXPECT_FALSE(host::InjectConnection(kConnectV6).permitted);
    kernel::AdvanceClock(200 * kMillisecond);
    EXPECT_FALSE(host::InjectConnection(kAcceptV4).permitted);  // the same pair within 60 s: not reported again
    const std::vector<_BLOCK_NOTIFICATION> events = ReadEvents();
    ASSERT_EQ(events.size(), 2u);
    // Different first hashes show that the two events name the two different addresses.
    EXPECT_NE(events[0].h1, events[1].h1);
}

TEST_F(ConnectionEventTest, UnloadingPermitsEverything) {
    AddIpAddress(kConnectV4);
    // The flag is written directly. While it is nonzero, the classify permits without consulting
    // the set. Clearing it again shows the entry was still loaded.
    InterlockedExchange(&g_DriverState->Unloading, 1);
    EXPECT_TRUE(host::InjectConnection(kConnectV4).permitted);
    InterlockedExchange(&g_DriverState->Unloading, 0);
    EXPECT_FALSE(host::InjectConnection(kConnectV4).permitted);
}

}  // namespace
}  // namespace qvwarden_test
