/*
 * Tests for DesktopShellController driven by a scripted agent client. Each test sets an
 * AgentScript, calls controller methods, then checks three things: the client calls recorded in
 * order, the cached status with its normalised fields, and the pending block items. Counted state
 * listeners show how many notifications each operation raised. Events reach the controller through
 * Deliver, and the tests call Drain before reading the results.
 */
#include "desktop/shell/shell_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "desktop/shell/scripted_agent_client_test.h"

namespace qvsky::desktop {
namespace {

using namespace agent_contract;
using test::AgentScript;
using test::Block;
using test::BlockEvent;
using test::ScriptedAgentClient;
using Calls = std::vector<std::string>;

// Builds count records whose timestamps fall by one from 1'800'000'000, so index 0 is the newest;
// for example, Blocks(3, "a.") gives a.0, a.1 and a.2 at 1'800'000'000, 1'799'999'999 and
// 1'799'999'998.
std::vector<BlockedConnectionRecord> Blocks(int count, const std::string& prefix) {
    std::vector<BlockedConnectionRecord> list;
    for (int i = 0; i < count; ++i) list.push_back(Block(1'800'000'000 - i, prefix + std::to_string(i)));
    return list;
}

// Wall-clock seconds, used to put a pause deadline an hour ahead so that it is still in the future
// when the controller projects it.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class ControllerTest : public testing::Test {
protected:
    // Drains the scripted client before the fixture's controller and client are destroyed.
    void TearDown() override { client_->Drain(); }

    // Clears the calls recorded during Start, so a later Calls() check sees only what the test
    // itself triggered.
    void StartAndClear(uint32_t recent = 50, uint32_t history = 1000) {
        controller_.Start(recent, history);
        client_->ClearCalls();
    }
    // The returned token is discarded, so this listener stays registered for the rest of the test.
    void CountStateChanges() {
        controller_.SubscribeStateChanges([this] { ++stateCalls_; });
    }

    // client_ is declared before controller_, so it is built first and the controller receives a
    // non-null client.
    std::shared_ptr<ScriptedAgentClient> client_ = std::make_shared<ScriptedAgentClient>();
    DesktopShellController controller_{client_};
    int stateCalls_ = 0;
};

// The constructor refuses a null client with std::invalid_argument and this exact message.
TEST(ControllerConstructionTest, ANullClientIsRefused) {
    try {
        DesktopShellController controller(nullptr);
        FAIL() << "constructed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "DesktopShellController requires a valid agent client");
    }
}

// Before Start, every read returns a default and both subscriptions return token 0. No setter,
// refresh or Stop reaches the client.
TEST_F(ControllerTest, AStoppedControllerAnswersDefaultsAndSendsNothing) {
    EXPECT_EQ(controller_.GetStatus(), DesktopShellStatus{});
    EXPECT_EQ(controller_.GetSupportInformation(), "");
    EXPECT_TRUE(controller_.TakePendingItems().empty());
    EXPECT_FALSE(controller_.IsAgentConnected());
    EXPECT_EQ(controller_.SubscribeStateChanges([] {}), 0u);
    EXPECT_EQ(controller_.SubscribeNotificationChanges([] {}), 0u);
    controller_.SetLanguage("sv");
    controller_.SetNotificationsEnabled(false);
    controller_.PauseProtection(-1);
    controller_.RefreshFromAgent(5, 5);
    controller_.RefreshStatus();
    controller_.RefreshRecentBlocks(5);
    controller_.Stop();
    EXPECT_EQ(client_->Calls(), Calls{});
}

// The script holds more rows than the limits 2 and 3. The limits are passed to the agent calls and
// also enforced on the cache. The status text is trimmed, "sv" becomes "sv_SE" and the leading
// space in " 198.51.100." is trimmed from each address.
TEST_F(ControllerTest, StartReadsFiveRecordsThenSubscribesAndCachesThemNormalised) {
    AgentScript script;
    script.status.statusText = "  Protected ";
    script.status.protectionState = ProtectionState::Protected;
    script.configuration->languageCode = "sv";
    script.statistics = {7, 1'700'000'000};
    script.recentBlocks = Blocks(3, " 198.51.100.");
    script.blockHistory = Blocks(4, "203.0.113.");
    client_->SetScript(script);
    controller_.Start(2, 3);
    EXPECT_EQ(client_->Calls(), (Calls{"GetStatus", "QueryConfiguration", "GetStatistics",
                                       "GetRecentBlockedConnections 2", "GetBlockHistory 3", "SubscribeEvents"}));
    const DesktopShellStatus status = controller_.GetStatus();
    EXPECT_EQ(status.status.statusText, "Protected");
    EXPECT_EQ(status.configuration.languageCode, "sv_SE");
    EXPECT_EQ(status.statistics.knownThreatCount, 7u);
    ASSERT_EQ(status.recentBlocks.size(), 2u);  // the later records are dropped
    EXPECT_EQ(status.recentBlocks[0].address, "198.51.100.0");
    EXPECT_EQ(status.recentBlocks[1].address, "198.51.100.1");
    ASSERT_EQ(status.blockHistory.size(), 3u);
    EXPECT_EQ(status.blockHistory[2].address, "203.0.113.2");
    EXPECT_EQ(client_->SubscriberCount(), 1u);
}

// A started controller ignores Start: no reads, and still only one event subscriber.
TEST_F(ControllerTest, ASecondStartDoesNothing) {
    StartAndClear();
    controller_.Start(50, 1000);
    EXPECT_EQ(client_->Calls(), Calls{});
    EXPECT_EQ(client_->SubscriberCount(), 1u);
}

// The reads succeed but the subscription is refused. Start throws std::runtime_error and leaves
// the controller stopped: the default status comes back and subscribing returns 0. After the
// script allows subscribing, a new Start works.
TEST_F(ControllerTest, ARefusedSubscriptionStopsAgainAndALaterStartSucceeds) {
    AgentScript script;
    script.refuseSubscription = true;
    script.status.statusText = "Protected";
    client_->SetScript(script);
    try {
        controller_.Start(50, 1000);
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DesktopShellController failed to subscribe to agent events");
    }
    EXPECT_EQ(controller_.GetStatus(), DesktopShellStatus{});
    EXPECT_EQ(controller_.SubscribeStateChanges([] {}), 0u);

    script.refuseSubscription = false;
    client_->SetScript(script);
    controller_.Start(50, 1000);
    EXPECT_EQ(controller_.GetStatus().status.statusText, "Protected");
}

// Stop sends only the unsubscribe, with token 1 from the single subscription, and the cached
// status returns to its default.
TEST_F(ControllerTest, StopUnsubscribesAndForgetsTheState) {
    AgentScript script;
    script.status.statusText = "Protected";
    client_->SetScript(script);
    StartAndClear();
    controller_.Stop();
    EXPECT_EQ(client_->Calls(), Calls{"UnsubscribeEvents 1"});
    EXPECT_EQ(controller_.GetStatus(), DesktopShellStatus{});
}

// Losing the service must not switch the desktop's language or notifications, nor empty its lists.
TEST_F(ControllerTest, AFailedConfigurationQueryKeepsConfigurationAndBlockRows) {
    AgentScript script;
    script.configuration->languageCode = "sv_SE";
    script.configuration->showBlockNotifications = false;
    script.recentBlocks = Blocks(2, "198.51.100.");
    script.blockHistory = Blocks(3, "203.0.113.");
    script.statistics = {9, 1'700'000'000};
    client_->SetScript(script);
    controller_.Start(50, 1000);
    CountStateChanges();

    // A script without a configuration makes QueryConfiguration fail. The refresh keeps the cached
    // configuration and both block lists, yet still takes the new status text and the script's
    // default statistics. It notifies listeners once for the whole refresh.
    AgentScript lost;
    lost.configuration.reset();
    lost.status.statusText = "Agent control channel unavailable";
    client_->SetScript(lost);
    controller_.RefreshFromAgent(50, 1000);
    const DesktopShellStatus status = controller_.GetStatus();
    EXPECT_EQ(status.configuration.languageCode, "sv_SE");
    EXPECT_FALSE(status.configuration.showBlockNotifications);
    EXPECT_EQ(status.recentBlocks.size(), 2u);
    EXPECT_EQ(status.blockHistory.size(), 3u);
    EXPECT_EQ(status.status.statusText, "Agent control channel unavailable");
    EXPECT_EQ(status.statistics, StatisticsSnapshot{});
    EXPECT_EQ(stateCalls_, 1);
}

// Addresses .0 to .59 arrive in order. The pending queue holds 50, so .0 to .9 are dropped,
// leaving .10 first and .59 last. Taking the items empties the queue.
TEST_F(ControllerTest, SixtyBlockEventsKeepTheNewestFiftyOldestFirst) {
    StartAndClear();
    for (int i = 0; i < 60; ++i) client_->Deliver(BlockEvent(1'800'000'000 + i, "198.51.100." + std::to_string(i)));
    client_->Drain();
    const std::vector<AgentEvent> items = controller_.TakePendingItems();
    ASSERT_EQ(items.size(), 50u);
    EXPECT_EQ(items.front().blockNotice->address, "198.51.100.10");
    EXPECT_EQ(items.back().blockNotice->address, "198.51.100.59");
    EXPECT_TRUE(controller_.TakePendingItems().empty());
}

// name becomes the suffix of the generated test name.
struct FullListCase {
    std::string name;
    uint32_t recentLimit;
    uint32_t historyLimit;
};

class ControllerFullListTest : public ControllerTest, public testing::WithParamInterface<FullListCase> {};

TEST_P(ControllerFullListTest, ABlockAtTheFrontOfAFullListDropsTheOldest) {
    const FullListCase& c = GetParam();
    AgentScript script;
    script.recentBlocks = Blocks(static_cast<int>(c.recentLimit), "198.51.100.");
    script.blockHistory = Blocks(static_cast<int>(c.historyLimit), "203.0.113.");
    client_->SetScript(script);
    controller_.Start(c.recentLimit, c.historyLimit);
    AgentEvent event = BlockEvent(1'900'000'000, " 192.0.2.1 ");
    client_->Deliver(event);
    client_->Drain();
    const DesktopShellStatus status = controller_.GetStatus();
    ASSERT_EQ(status.recentBlocks.size(), c.recentLimit);
    ASSERT_EQ(status.blockHistory.size(), c.historyLimit);
    EXPECT_EQ(status.recentBlocks.front().address, "192.0.2.1");
    EXPECT_EQ(status.blockHistory.front().address, "192.0.2.1");
    EXPECT_EQ(status.recentBlocks.back().address, "198.51.100." + std::to_string(c.recentLimit - 2));
    EXPECT_EQ(status.blockHistory.back().address, "203.0.113." + std::to_string(c.historyLimit - 2));
    const std::vector<AgentEvent> items = controller_.TakePendingItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].blockNotice->address, "192.0.2.1");
}

// Runs the full-list test at the default limits and at the small limits 2 and 3.
INSTANTIATE_TEST_SUITE_P(Limits, ControllerFullListTest,
                         testing::ValuesIn(std::vector<FullListCase>{{"Defaults", 50, 1000}, {"Small", 2, 3}}),
                         [](const testing::TestParamInfo<FullListCase>& info) { return info.param.name; });

// One event carrying status, configuration and statistics applies all three with the same
// normalisation as Start, so "SV" becomes "sv_SE". Without a block notice it leaves no pending
// item, and the whole event raises a single state notification.
TEST_F(ControllerTest, AnEventAppliesItsSectionsAndKeepsNoItemWithoutABlock) {
    StartAndClear();
    CountStateChanges();
    AgentEvent event;
    event.kind = AgentEventKind::SettingsUpdated;
    event.status = AgentStatus{};
    event.status->statusText = " Degraded ";
    event.configuration = AgentConfiguration{};
    event.configuration->languageCode = "SV";
    event.statistics = StatisticsSnapshot{3, 4};
    client_->Deliver(event);
    client_->Drain();
    const DesktopShellStatus status = controller_.GetStatus();
    EXPECT_EQ(status.status.statusText, "Degraded");
    EXPECT_EQ(status.configuration.languageCode, "sv_SE");
    EXPECT_EQ(status.statistics, (StatisticsSnapshot{3, 4}));
    EXPECT_TRUE(controller_.TakePendingItems().empty());
    EXPECT_EQ(stateCalls_, 1);
}

// After Stop and a new Start, an event sent through every subscription the client has seen is
// applied only by the current one: one item, one row, one notification. After the second Stop, the
// same delivery changes nothing.
TEST_F(ControllerTest, EventsAfterStopAndThroughAnEarlierSubscriptionAreDropped) {
    StartAndClear();
    controller_.Stop();
    controller_.Start(50, 1000);
    CountStateChanges();
    client_->DeliverThroughEarlierSubscriptions(BlockEvent(1'800'000'000, "198.51.100.1"));
    client_->Drain();
    // The current subscription got the event once; the earlier one dropped it.
    EXPECT_EQ(controller_.TakePendingItems().size(), 1u);
    EXPECT_EQ(controller_.GetStatus().recentBlocks.size(), 1u);
    EXPECT_EQ(stateCalls_, 1);

    controller_.Stop();
    client_->DeliverThroughEarlierSubscriptions(BlockEvent(1'800'000'001, "198.51.100.2"));
    client_->Drain();
    EXPECT_EQ(stateCalls_, 1);
    EXPECT_EQ(controller_.GetStatus(), DesktopShellStatus{});
}

// tag is what SetLanguage receives; sent is the language expected both in the agent call and in
// the cache.
struct LanguageCase {
    std::string name;
    std::string tag;
    std::string sent;
};

class ControllerLanguageTest : public ControllerTest, public testing::WithParamInterface<LanguageCase> {};

// SetLanguage sends the normalised language together with the cached notification flag, which is
// true here. It caches the language and raises one state notification.
TEST_P(ControllerLanguageTest, TheLanguageIsSentNormalisedAndCached) {
    StartAndClear();
    CountStateChanges();
    controller_.SetLanguage(GetParam().tag);
    EXPECT_EQ(client_->Calls(), Calls{"SetDisplayPreferences " + GetParam().sent + " true"});
    EXPECT_EQ(controller_.GetStatus().configuration.languageCode, GetParam().sent);
    EXPECT_EQ(stateCalls_, 1);
}

// "SV" and "sv_SE" map to sv_SE; the unsupported "de" and the empty tag fall back to en_GB.
INSTANTIATE_TEST_SUITE_P(
    Tags, ControllerLanguageTest,
    testing::ValuesIn(std::vector<LanguageCase>{
        {"UpperSV", "SV", "sv_SE"}, {"German", "de", "en_GB"}, {"Swedish", "sv_SE", "sv_SE"}, {"Empty", "", "en_GB"}}),
    [](const testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

// The call carries the cached language sv_SE. The flag is cached both in the configuration and in
// the status's notificationsEnabled.
TEST_F(ControllerTest, NotificationsAreSentWithTheCachedLanguageAndProjectedIntoTheStatus) {
    AgentScript script;
    script.configuration->languageCode = "sv_SE";
    client_->SetScript(script);
    StartAndClear();
    controller_.SetNotificationsEnabled(false);
    EXPECT_EQ(client_->Calls(), Calls{"SetDisplayPreferences sv_SE false"});
    const DesktopShellStatus status = controller_.GetStatus();
    EXPECT_FALSE(status.configuration.showBlockNotifications);
    EXPECT_FALSE(status.status.notificationsEnabled);
}

// before is captured while the script still accepts changes. Once changeError is set, each of the
// three changes throws std::runtime_error with the agent's text unchanged, and neither the cache
// nor the listeners are touched.
TEST_F(ControllerTest, ARefusedChangePassesUnchangedAndLeavesTheCacheAsItWas) {
    StartAndClear();
    const DesktopShellStatus before = controller_.GetStatus();
    AgentScript script = client_->Script();
    script.changeError = "The agent refused the requested change";
    client_->SetScript(script);
    CountStateChanges();
    for (const auto& change : std::vector<std::function<void()>>{[&] { controller_.SetLanguage("sv"); },
                                                                 [&] { controller_.SetNotificationsEnabled(false); },
                                                                 [&] { controller_.PauseProtection(-1); }}) {
        try {
            change();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "The agent refused the requested change");
        }
    }
    EXPECT_EQ(controller_.GetStatus(), before);
    EXPECT_EQ(stateCalls_, 0);
}

// With the event channel down, the controller reads the configuration back after the pause call.
// The -5 deadline is sent as -1. The read-back deadline, an hour ahead, is projected as Paused,
// with enforcement unavailable and the text "Paused".
TEST_F(ControllerTest, PauseWithTheChannelDownReadsBackAndProjectsThePause) {
    AgentScript script;
    script.status.protectionState = ProtectionState::Protected;
    script.status.enforcementAvailable = true;
    script.status.statusText = "Protected";
    script.eventChannelConnected = false;
    client_->SetScript(script);
    StartAndClear();
    CountStateChanges();

    script.configuration->localProtectionPausedUntilUnixSeconds = Now() + 3600;
    client_->SetScript(script);
    controller_.PauseProtection(-5);
    EXPECT_EQ(client_->Calls(), (Calls{"SetProtectionPause -1", "QueryConfiguration"}));
    DesktopShellStatus status = controller_.GetStatus();
    EXPECT_EQ(status.status.protectionState, ProtectionState::Paused);
    EXPECT_FALSE(status.status.enforcementAvailable);
    EXPECT_EQ(status.status.statusText, "Paused");
    EXPECT_EQ(stateCalls_, 1);

    // Resuming turns the paused status into degraded until the agent reports again.
    script.configuration->localProtectionPausedUntilUnixSeconds = 0;
    client_->SetScript(script);
    controller_.PauseProtection(0);
    status = controller_.GetStatus();
    EXPECT_EQ(status.status.protectionState, ProtectionState::Degraded);
    EXPECT_EQ(status.status.statusText, "Degraded");
    EXPECT_EQ(stateCalls_, 2);
}

// The default script keeps the event channel connected, so only the pause call is sent, with its
// deadline unchanged and no read-back.
TEST_F(ControllerTest, PauseWithTheChannelUpWaitsForTheAgentsEvent) {
    StartAndClear();
    controller_.PauseProtection(1'900'000'000);
    EXPECT_EQ(client_->Calls(), Calls{"SetProtectionPause 1900000000"});
}

// With the channel down but the read-back query failing, the cached configuration stays and no
// state notification is raised.
TEST_F(ControllerTest, AFailedPauseReadBackKeepsTheConfiguration) {
    AgentScript script;
    script.configuration->languageCode = "sv_SE";
    script.eventChannelConnected = false;
    client_->SetScript(script);
    StartAndClear();
    CountStateChanges();
    script.configuration.reset();
    client_->SetScript(script);
    controller_.PauseProtection(-1);
    EXPECT_EQ(controller_.GetStatus().configuration.languageCode, "sv_SE");
    EXPECT_EQ(stateCalls_, 0);
}

// The support text comes straight from the client's diagnostics. RefreshRecentBlocks(3) reads with
// limit 3 and caches three rows but notifies nobody, while each RefreshStatus notifies, even when
// the status did not change.
TEST_F(ControllerTest, ReadsAndPartialRefreshes) {
    AgentScript script;
    script.recentBlocks = Blocks(5, "198.51.100.");
    client_->SetScript(script);
    StartAndClear();
    CountStateChanges();
    EXPECT_EQ(controller_.GetSupportInformation(), "diagnostics text");
    EXPECT_TRUE(controller_.IsAgentConnected());

    script.recentBlocks = Blocks(5, "203.0.113.");
    script.status.statusText = "Starting";
    client_->SetScript(script);
    controller_.RefreshRecentBlocks(3);
    EXPECT_EQ(controller_.GetStatus().recentBlocks.size(), 3u);
    EXPECT_EQ(controller_.GetStatus().recentBlocks[0].address, "203.0.113.0");
    EXPECT_EQ(stateCalls_, 0);
    controller_.RefreshStatus();
    EXPECT_EQ(controller_.GetStatus().status.statusText, "Starting");
    EXPECT_EQ(stateCalls_, 1);
    controller_.RefreshStatus();  // told even when nothing changed
    EXPECT_EQ(stateCalls_, 2);
    EXPECT_EQ(client_->Calls(),
              (Calls{"GetSupportDiagnostics", "GetRecentBlockedConnections 3", "GetStatus", "GetStatus"}));
}

// Tokens count from 1 in each registry. Removing token 2 drops the +10 listener, and the unknown
// 99 is ignored, so one refresh leaves 1 rather than 11.
TEST_F(ControllerTest, TokensCountFromOneAndAnUnknownTokenChangesNothing) {
    StartAndClear();
    EXPECT_EQ(controller_.SubscribeStateChanges([this] { ++stateCalls_; }), 1u);
    EXPECT_EQ(controller_.SubscribeStateChanges([this] { stateCalls_ += 10; }), 2u);
    controller_.UnsubscribeStateChanges(2);
    controller_.UnsubscribeStateChanges(99);
    controller_.RefreshStatus();
    EXPECT_EQ(stateCalls_, 1);
}

}  // namespace
}  // namespace qvsky::desktop
