// Registration with the filtering engine through load and unload: the objects the engine holds, the
// registration version chosen by the system's version, the base filtering engine's stop and restart,
// and failures injected at every step, which must leave nothing behind.
#include "driver/filtering_registration.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/testing/filtering_driver.h"

namespace qvwarden_test {
namespace {

using kernel::FilteringCall;

// Indexed like the driver's callout table: rows 0 to 3 are the four connection-authorization
// layers, 4 and 5 the stream layers, and 6 and 7 the datagram-data layers. The row index also
// selects the run-time id slot in g_DriverState->CalloutIds.
const GUID* const kLayers[FILTERING_CALLOUT_COUNT] = {
    &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &FWPM_LAYER_ALE_AUTH_CONNECT_V4, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
    &FWPM_LAYER_ALE_AUTH_CONNECT_V6,     &FWPM_LAYER_STREAM_V4,           &FWPM_LAYER_STREAM_V6,
    &FWPM_LAYER_DATAGRAM_DATA_V4,        &FWPM_LAYER_DATAGRAM_DATA_V6,
};
// Each name is expected on both the callout object and its filter in the same row.
const char* const kNames[FILTERING_CALLOUT_COUNT] = {
    "QVWarden Network Filter (IPv4 - Inbound)", "QVWarden Network Filter (IPv4 - Outbound)",
    "QVWarden Network Filter (IPv6 - Inbound)", "QVWarden Network Filter (IPv6 - Outbound)",
    "QVWarden Network Filter (Stream - v4)",    "QVWarden Network Filter (Stream - v6)",
    "QVWarden Network Filter (Datagram - v4)",  "QVWarden Network Filter (Datagram - v6)",
};

// Authorization rows carry no filter conditions and use a terminating callout action.
bool IsAuthRow(size_t i) { return i < 4; }
// Stream rows use FWP_ACTION_CALLOUT_UNKNOWN, get mid-stream inspection at registration, and have
// only the outbound-direction condition.
bool IsStreamRow(size_t i) { return i == 4 || i == 5; }

// The condition every non-authorization filter starts with.
const kernel::ConditionRecord kOutbound{FWPM_CONDITION_DIRECTION, FWP_MATCH_EQUAL, FWP_UINT32, FWP_DIRECTION_OUTBOUND};
// The second condition on the two datagram filters, after kOutbound.
const kernel::ConditionRecord kUdp{FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, FWP_UINT8, 17};

// Compares field by field in order, so the same conditions listed in a different order do not
// match.
bool SameConditions(const std::vector<kernel::ConditionRecord>& a, const std::vector<kernel::ConditionRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].field == b[i].field) || a[i].match != b[i].match || a[i].type != b[i].type ||
            a[i].value != b[i].value) {
            return false;
        }
    }
    return true;
}

// The objects of one complete registration, and filtering active.
void ExpectRegistered() {
    // Takes one snapshot of the engine, so all checks below see the same state.
    const kernel::EngineContents engine = kernel::FilteringEngineContents();
    // Exactly one provider must be present. A second would mean a restart or duplicate running
    // notice added objects again.
    ASSERT_EQ(engine.providers.size(), 1u);
    EXPECT_TRUE(engine.providers[0].key == QVWARDEN_PROVIDER_KEY);
    EXPECT_EQ(engine.providers[0].name, "Brindlecove");
    EXPECT_EQ(engine.providers[0].description, "QVWarden");
    EXPECT_EQ(engine.providers[0].flags, 0u);
    EXPECT_EQ(engine.providers[0].dataSize, 0u);
    EXPECT_FALSE(engine.providers[0].hasServiceName);

    ASSERT_EQ(engine.subLayers.size(), 1u);
    EXPECT_TRUE(engine.subLayers[0].key == QVWARDEN_SUBLAYER_KEY);
    EXPECT_EQ(engine.subLayers[0].name, "QVWarden Filter Sublayer");
    EXPECT_EQ(engine.subLayers[0].description, "QVWarden dynamic filter ordering");
    EXPECT_TRUE(engine.subLayers[0].provider == QVWARDEN_PROVIDER_KEY);
    EXPECT_EQ(engine.subLayers[0].flags, 0u);
    EXPECT_EQ(engine.subLayers[0].weight, 0xFFFF);

    // One callout object and one filter per table row. Rows are compared in table order, so the
    // engine must return them in the order they were added.
    ASSERT_EQ(engine.callouts.size(), FILTERING_CALLOUT_COUNT);
    ASSERT_EQ(engine.filters.size(), FILTERING_CALLOUT_COUNT);
    // The run-time registrations are separate from the engine objects. They stay registered while
    // the engine's objects are removed and added again.
    const std::vector<kernel::RegisteredCallout> registered = kernel::RegisteredCallouts();
    ASSERT_EQ(registered.size(), FILTERING_CALLOUT_COUNT);
    for (size_t i = 0; i < FILTERING_CALLOUT_COUNT; ++i) {
        SCOPED_TRACE(kNames[i]);
        // Rows 0 to 5 share the network description, and the two datagram rows (6 and 7) use the
        // DNS one.
        const std::string description = i < 6 ? "Network traffic analysis" : "DNS traffic analysis";
        const kernel::CalloutRecord& callout = engine.callouts[i];
        EXPECT_EQ(callout.name, kNames[i]);
        EXPECT_EQ(callout.description, description);
        EXPECT_TRUE(callout.layer == *kLayers[i]);
        EXPECT_TRUE(callout.provider == QVWARDEN_PROVIDER_KEY);
        EXPECT_EQ(callout.flags, 0u);
        EXPECT_TRUE(registered[i].key == callout.key);
        // The id kept in the driver state at slot i must be the one the platform returned for row
        // i.
        EXPECT_EQ(g_DriverState->CalloutIds[i], registered[i].id);
        EXPECT_TRUE(registered[i].hasNotify);
        EXPECT_FALSE(registered[i].hasFlowDelete);

        const kernel::FilterRecord& filter = engine.filters[i];
        EXPECT_EQ(filter.name, kNames[i]);
        EXPECT_EQ(filter.description, description);
        EXPECT_EQ(filter.flags, 0u);
        EXPECT_TRUE(filter.provider == QVWARDEN_PROVIDER_KEY);
        EXPECT_TRUE(filter.layer == *kLayers[i]);
        EXPECT_TRUE(filter.subLayer == QVWARDEN_SUBLAYER_KEY);
        EXPECT_EQ(filter.weightType, FWP_UINT64);
        EXPECT_EQ(filter.weight, 0xFFFFFFFFu);
        EXPECT_TRUE(filter.calloutKey == callout.key);
        // Only the two stream rows use the unknown callout action. The other six are terminating.
        EXPECT_EQ(filter.action, IsStreamRow(i) ? FWP_ACTION_CALLOUT_UNKNOWN : FWP_ACTION_CALLOUT_TERMINATING);
        const std::vector<kernel::ConditionRecord> conditions =
            IsAuthRow(i) ? std::vector<kernel::ConditionRecord>{}
                         : (IsStreamRow(i) ? std::vector{kOutbound} : std::vector{kOutbound, kUdp});
        EXPECT_TRUE(SameConditions(filter.conditions, conditions));
    }
    // One session and one subscription. This also checks that a repeated running notice does not
    // open a second session.
    EXPECT_EQ(engine.openSessions, 1u);
    EXPECT_EQ(engine.subscriptions, 1u);
    EXPECT_EQ(g_DriverState->FilteringActive, 1);
    EXPECT_TRUE(g_DriverState->ObjectsAdded);
    EXPECT_TRUE(g_DriverState->CalloutsRegistered);
}

// Nothing in the engine but the run-time callouts; filtering off.
void ExpectObjectsGone() {
    // Checks the state after the engine has stopped. The dynamic session is gone with its objects,
    // but the run-time callouts must still number eight so a restart can use them.
    const kernel::EngineContents engine = kernel::FilteringEngineContents();
    EXPECT_TRUE(engine.providers.empty() && engine.subLayers.empty() && engine.callouts.empty() &&
                engine.filters.empty());
    EXPECT_EQ(kernel::RegisteredCallouts().size(), FILTERING_CALLOUT_COUNT);
    EXPECT_EQ(g_DriverState->FilteringActive, 0);
}

using FilteringRegistrationTest = FilteringDriverTest;

// Unload must remove the run-time callouts and the subscription as well, which ExpectEngineEmpty
// checks beyond ExpectObjectsGone.
TEST_F(FilteringRegistrationTest, LoadAddsExactlyTheDriversObjectsAndUnloadRemovesThem) {
    ExpectRegistered();
    Unload();
    ExpectEngineEmpty();
}

struct VersionCase {
    const char* name;
    ULONG ntddi;
    int version;
    UINT32 allFlags;  // besides mid-stream inspection on the stream callouts
};

// Reloads the driver under each reported system version and checks the registration version, flags
// and MDL priority.
class RegistrationVersionTest : public FilteringDriverTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(RegistrationVersionTest, FollowsTheReportedSystemVersion) {
    const VersionCase& c = GetParam();
    ASSERT_EQ(Reload([&] {
                  kernel::OsVersion version;
                  version.major = 6;
                  // The minor number follows the ntddi value: 2 for Windows 8 and later, 1 below.
                  version.minor = c.ntddi >= NTDDI_WIN8 ? 2 : 1;
                  version.ntddi = c.ntddi;
                  kernel::SetOsVersion(version);
              }),
              STATUS_SUCCESS);
    const std::vector<kernel::RegisteredCallout> registered = kernel::RegisteredCallouts();
    ASSERT_EQ(registered.size(), FILTERING_CALLOUT_COUNT);
    for (size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(i);
        // Windows 7 gives version 1 with no flags. Windows 8 and Windows 10 give version 2 with
        // FWP_CALLOUT_FLAG_ALLOW_RSC on every callout.
        EXPECT_EQ(registered[i].version, c.version);
        const UINT32 midStream = IsStreamRow(i) ? FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION : 0;
        EXPECT_EQ(registered[i].flags, c.allFlags | midStream);
    }
    // Windows 7 uses HighPagePriority alone. Windows 8 and later add MdlMappingNoExecute.
    EXPECT_EQ(g_StreamMdlPriority,
              HighPagePriority | (c.ntddi >= NTDDI_WIN8 ? static_cast<ULONG>(MdlMappingNoExecute) : 0));
    // Both versions reach the same classify code.
    const auto attempt = host::MakeAttempt(host::ConnectionDirection::Outbound, "10.1.1.1", 50000, "198.51.100.7", 443);
    // After AddIpAddress for this attempt, the outbound connection is expected to be blocked under
    // each version.
    AddIpAddress(attempt);
    EXPECT_FALSE(host::InjectConnection(attempt).permitted);
}

INSTANTIATE_TEST_SUITE_P(Versions, RegistrationVersionTest,
                         testing::Values(VersionCase{"Windows7", NTDDI_WIN7, 1, 0},
                                         VersionCase{"Windows8", NTDDI_WIN8, 2, FWP_CALLOUT_FLAG_ALLOW_RSC},
                                         VersionCase{"Windows10", NTDDI_WIN10_VB, 2, FWP_CALLOUT_FLAG_ALLOW_RSC}),
                         [](const testing::TestParamInfo<VersionCase>& param) { return param.param.name; });

TEST_F(FilteringRegistrationTest, EngineStopTurnsFilteringOffAndRestartBringsEverythingBack) {
    const auto attempt = host::MakeAttempt(host::ConnectionDirection::Outbound, "10.1.1.1", 50000, "198.51.100.7", 443);
    AddIpAddress(attempt);
    ASSERT_FALSE(host::InjectConnection(attempt).permitted);

    // Both stopping states must remove the objects and clear filtering active, so the same attempt
    // is then permitted.
    for (FWPM_SERVICE_STATE stopping : {FWPM_SERVICE_STOP_PENDING, FWPM_SERVICE_STOPPED}) {
        kernel::SetBfeState(stopping);
        ExpectObjectsGone();
        EXPECT_TRUE(host::InjectConnection(attempt).permitted);
    }
    // A start-pending notice alone must not add the objects back. Only running does.
    kernel::SetBfeState(FWPM_SERVICE_START_PENDING);
    ExpectObjectsGone();

    // Running adds the full set again and blocking resumes for the same attempt.
    kernel::SetBfeState(FWPM_SERVICE_RUNNING);
    ExpectRegistered();
    EXPECT_FALSE(host::InjectConnection(attempt).permitted);
}

TEST_F(FilteringRegistrationTest, RestartRetriesEachSecondUntilTheObjectsAreBack) {
    kernel::SetBfeState(FWPM_SERVICE_STOPPED);
    // Two FilterAdd calls fail after three succeed, so the first two passes fail and the third
    // adds everything.
    kernel::FailFilteringCall(FilteringCall::FilterAdd, STATUS_ACCESS_DENIED, 2, 3);
    const ULONGLONG before = KeQueryUnbiasedInterruptTime();
    kernel::SetBfeState(FWPM_SERVICE_RUNNING);
    // Each of the two failed passes is followed by a one-second wait, so at least two seconds
    // pass.
    EXPECT_GE(KeQueryUnbiasedInterruptTime() - before, 2 * kSecond);
    ExpectRegistered();
}

// The driver is already registered, so this second running notice must leave exactly one complete
// set.
TEST_F(FilteringRegistrationTest, RunningNoticeWhileRegisteredKeepsOneCompleteSession) {
    kernel::SetBfeState(FWPM_SERVICE_RUNNING);
    ExpectRegistered();
}

TEST_F(FilteringRegistrationTest, UnloadRetriesEachSecondWhileTheEngineHoldsACallout) {
    // Three failed unregister passes mean at least three one-second waits before every id is
    // cleared.
    kernel::FailFilteringCall(FilteringCall::CalloutUnregister, STATUS_DEVICE_BUSY, 3);
    kernel::FailFilteringCall(FilteringCall::EngineClose, STATUS_DEVICE_BUSY, 2);
    const ULONGLONG before = KeQueryUnbiasedInterruptTime();
    Unload();
    EXPECT_GE(KeQueryUnbiasedInterruptTime() - before, 3 * kSecond);
    // Each failed pass over the eight tries every id still held.
    EXPECT_GT(kernel::FilteringCallCount(FilteringCall::CalloutUnregister), FILTERING_CALLOUT_COUNT);
    // Two failed closes followed by one that succeeds make three calls.
    EXPECT_EQ(kernel::FilteringCallCount(FilteringCall::EngineClose), 3u);
    ExpectEngineEmpty();
}

TEST_F(FilteringRegistrationTest, LoadFailsWhenTheEngineIsNotRunningAndLeavesNothing) {
    // A stopped engine at load gives STATUS_DEVICE_NOT_READY. The driver state and device must
    // both be gone afterwards.
    EXPECT_EQ(Reload([] { kernel::SetBfeState(FWPM_SERVICE_STOPPED); }), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(g_DriverState, nullptr);
    EXPECT_FALSE(kernel::FindDevice(kDeviceName).has_value());
    ExpectEngineEmpty();
}

// Unloads first so that a second, unrelated dynamic session can claim the provider key before the
// driver loads again.
TEST_F(FilteringRegistrationTest, LoadFailsWhenAnotherSessionHoldsTheProviderKey) {
    Unload();
    HANDLE other = nullptr;
    FWPM_SESSION0 session{};
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &other), STATUS_SUCCESS);
    FWPM_PROVIDER0 provider{};
    provider.providerKey = QVWARDEN_PROVIDER_KEY;
    ASSERT_EQ(FwpmProviderAdd0(other, &provider, nullptr), STATUS_SUCCESS);
    // The driver's provider add collides with the other session's provider, and the load returns
    // that status unchanged.
    EXPECT_EQ(kernel::LoadDriver(DriverEntry, &driver_), STATUS_FWP_ALREADY_EXISTS);
    EXPECT_EQ(kernel::FilteringEngineContents().providers.size(), 1u);  // only the other session's
    // The load failure also unregisters every run-time callout it had already registered.
    EXPECT_TRUE(kernel::RegisteredCallouts().empty());
    ASSERT_EQ(FwpmEngineClose0(other), STATUS_SUCCESS);
    // Closing the other dynamic session removes its provider, so the engine ends up empty.
    EXPECT_EQ(kernel::FilteringEngineContents().providers.size(), 0u);
}

struct FailureCase {
    const char* name;
    FilteringCall call;
    NTSTATUS status;
    // For example, skip 7 on CalloutRegister makes the eighth registration fail, so seven must be
    // undone.
    unsigned skip;      // calls of that kind that succeed first
    NTSTATUS expected;  // what the load answers
};

class RegistrationFailureTest : public FilteringDriverTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RegistrationFailureTest, LeavesNothingBehind) {
    const FailureCase& c = GetParam();
    // Exactly one call fails, after `skip` calls of that kind have succeeded.
    EXPECT_EQ(Reload([&] { kernel::FailFilteringCall(c.call, c.status, 1, c.skip); }), c.expected);
    EXPECT_EQ(g_DriverState, nullptr);
    EXPECT_FALSE(kernel::FindDevice(kDeviceName).has_value());
    ExpectEngineEmpty();
}

// Each failed step's status is passed through to the load. The exception is the subscription,
// where the load answers STATUS_DEVICE_NOT_READY.
INSTANTIATE_TEST_SUITE_P(
    Steps, RegistrationFailureTest,
    testing::Values(
        FailureCase{"FirstCalloutRegistration", FilteringCall::CalloutRegister, STATUS_ACCESS_DENIED, 0,
                    STATUS_ACCESS_DENIED},
        FailureCase{"LastCalloutRegistration", FilteringCall::CalloutRegister, STATUS_FWP_ALREADY_EXISTS, 7,
                    STATUS_FWP_ALREADY_EXISTS},
        FailureCase{"Subscription", FilteringCall::BfeSubscribe, STATUS_ACCESS_DENIED, 0, STATUS_DEVICE_NOT_READY},
        FailureCase{"EngineOpen", FilteringCall::EngineOpen, STATUS_DEVICE_BUSY, 0, STATUS_DEVICE_BUSY},
        FailureCase{"TransactionBegin", FilteringCall::TransactionBegin, STATUS_ACCESS_DENIED, 0, STATUS_ACCESS_DENIED},
        FailureCase{"Provider", FilteringCall::ProviderAdd, STATUS_FWP_ALREADY_EXISTS, 0, STATUS_FWP_ALREADY_EXISTS},
        FailureCase{"SubLayer", FilteringCall::SubLayerAdd, STATUS_ACCESS_DENIED, 0, STATUS_ACCESS_DENIED},
        FailureCase{"FirstCalloutObject", FilteringCall::CalloutAdd, STATUS_DEVICE_BUSY, 0, STATUS_DEVICE_BUSY},
        FailureCase{"FifthFilter", FilteringCall::FilterAdd, STATUS_ACCESS_DENIED, 4, STATUS_ACCESS_DENIED},
        FailureCase{"LastFilter", FilteringCall::FilterAdd, STATUS_FWP_ALREADY_EXISTS, 7, STATUS_FWP_ALREADY_EXISTS},
        FailureCase{"Commit", FilteringCall::TransactionCommit, STATUS_DEVICE_BUSY, 0, STATUS_DEVICE_BUSY}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvwarden_test
