/*
 * Drives DesktopShellSession against a ScriptedAgentClient. Each fixture test edits the client's
 * script to shape what the agent answers, starts the session, then checks three things: the calls
 * the client recorded, the views the session returns, and how often the state and notification
 * listeners fired. Parameterized suites cover the language indexes, polling with the event channel
 * up or down, and backlog suppression on the first poll. Events delivered through the client are
 * drained before counts are checked and again in teardown, so no delivery is still pending when
 * the fixture is destroyed.
 */
#include "desktop/shell/shell_session.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/shell/scripted_agent_client_test.h"

namespace qvsky::desktop {
namespace {

using namespace agent_contract;
using test::AgentScript;
using test::Block;
using test::BlockEvent;
using test::ScriptedAgentClient;
using Calls = std::vector<std::string>;

class SessionTest : public testing::Test {
protected:
    void TearDown() override { client_->Drain(); }

    // Starts with a recent-block limit of 50 and a history limit of 1000, then subscribes the
    // counters. Subscribing comes after Start because a stopped session hands out token 0 and
    // registers nothing. ClearCalls then drops what Start itself sent, so each test's call
    // expectations cover only its own steps.
    void StartCounting() {
        session_.Start(50, 1000);
        session_.SubscribeStateChanges([this] { ++stateCalls_; });
        session_.SubscribeNotificationChanges([this] { ++notificationCalls_; });
        client_->ClearCalls();
    }
    // Copies the current script, edits it and sets it back. A test therefore changes only the
    // fields it names and keeps earlier edits, as when a change error is added after blocks were
    // scripted.
    void Script(const std::function<void(AgentScript&)>& edit) {
        AgentScript script = client_->Script();
        edit(script);
        client_->SetScript(script);
    }

    // Declared before session_ on purpose: members are initialized in declaration order, so the
    // client exists when session_ is built from it.
    std::shared_ptr<ScriptedAgentClient> client_ = std::make_shared<ScriptedAgentClient>();
    DesktopShellSession session_{client_};
    int stateCalls_ = 0;
    int notificationCalls_ = 0;
};

// The controller's message passes through the session constructor unchanged; FAIL is reached only
// if construction returns normally.
TEST(SessionConstructionTest, ANullClientIsRefusedByTheController) {
    try {
        DesktopShellSession session(nullptr);
        FAIL() << "constructed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "DesktopShellController requires a valid agent client");
    }
}

// Every call here comes before Start. Reads return default-constructed values: the main window is
// reported hidden, although its field starts true. Subscriptions return token 0, and the client
// records no call at all, including for Stop.
TEST_F(SessionTest, AStoppedSessionAnswersDefaultsAndSendsNothing) {
    EXPECT_FALSE(session_.PollAgent(50, false, true));
    EXPECT_EQ(session_.GetStatus(), DesktopShellStatus{});
    EXPECT_EQ(session_.GetPresentation(), DesktopPresentation{});
    EXPECT_FALSE(session_.IsProtectionEnabled());
    EXPECT_FALSE(session_.IsAgentConnected());
    EXPECT_EQ(session_.GetSupportInformation(), "");
    EXPECT_EQ(session_.GetCurrentNotification(), NotificationPopupView{});
    EXPECT_EQ(session_.GetSelectedPage(), 0);
    EXPECT_FALSE(session_.IsMainWindowVisible());
    EXPECT_FALSE(session_.SelectLanguage(0));
    session_.SetNotificationsEnabled(false);
    session_.PauseProtection(-1);
    session_.RefreshFromAgent(50, 1000);
    session_.RefreshStatus();
    session_.SelectPage(2);
    EXPECT_EQ(session_.SubscribeStateChanges([] {}), 0u);
    EXPECT_EQ(session_.SubscribeNotificationChanges([] {}), 0u);
    session_.Stop();
    EXPECT_EQ(client_->Calls(), Calls{});
}

// Notifications follow actual changes. Setting an already visible window visible, or selecting the
// same page again, raises nothing, so the state count steps 0, 1, 2 only as values change. Page
// and window changes never reach the notification listeners.
TEST_F(SessionTest, APageSelectedTwiceNotifiesOnceAndAnUnchangedWindowNobody) {
    StartCounting();
    EXPECT_TRUE(session_.IsMainWindowVisible());
    session_.SetMainWindowVisible(true);
    EXPECT_EQ(stateCalls_, 0);
    session_.SelectPage(2);
    session_.SelectPage(2);
    EXPECT_EQ(stateCalls_, 1);
    EXPECT_EQ(session_.GetSelectedPage(), 2);
    session_.SetMainWindowVisible(false);
    EXPECT_EQ(stateCalls_, 2);
    EXPECT_FALSE(session_.IsMainWindowVisible());
    EXPECT_EQ(notificationCalls_, 0);
}

struct SelectLanguageCase {
    std::string name;
    unsigned index;
    bool result;
    Calls sent;
};

class SessionLanguageTest : public SessionTest, public testing::WithParamInterface<SelectLanguageCase> {};

// Only indexes 0 and 1 reach the client, as SetDisplayPreferences carrying the language and the
// current notification flag (true here). Any other index, even one near the top of unsigned range,
// returns false and sends nothing.
TEST_P(SessionLanguageTest, OnlyTheTwoOptionsAreSent) {
    StartCounting();
    EXPECT_EQ(session_.SelectLanguage(GetParam().index), GetParam().result);
    EXPECT_EQ(client_->Calls(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Indexes, SessionLanguageTest,
                         testing::ValuesIn(std::vector<SelectLanguageCase>{
                             {"Swedish", 0, true, {"SetDisplayPreferences sv_SE true"}},
                             {"English", 1, true, {"SetDisplayPreferences en_GB true"}},
                             {"Outside", 2, false, {}},
                             {"FarOutside", 4'000'000'000u, false, {}},
                         }),
                         [](const testing::TestParamInfo<SelectLanguageCase>& info) { return info.param.name; });

// With no suppression, the first poll queues the one recent block under its English title.
// Selecting Swedish then changes the presentation's catalog to sv_SE and retitles the already
// queued notification.
TEST_F(SessionTest, ASwedishLanguageReachesThePresentationAndTheQueue) {
    Script([](AgentScript& s) { s.recentBlocks = {Block(1'800'000'000, "198.51.100.1")}; });
    StartCounting();
    ASSERT_TRUE(session_.PollAgent(50, false, false));
    EXPECT_EQ(session_.GetCurrentNotification().titleText, "IP Blocked - QV Skyrampart");
    const int before = notificationCalls_;
    EXPECT_TRUE(session_.SelectLanguage(0));
    EXPECT_EQ(session_.GetPresentation().textCatalog.language, "sv_SE");
    EXPECT_NE(session_.GetCurrentNotification().titleText, "IP Blocked - QV Skyrampart");
    // The controller's state change and the queue's language change, one each.
    EXPECT_EQ(notificationCalls_, before + 1);
    EXPECT_GE(stateCalls_, 1);
}

// A failing agent change propagates as runtime_error from both calls and leaves the queued
// notification exactly as it was. The queue must therefore change only after the controller has
// accepted the change.
TEST_F(SessionTest, ARefusedLanguageLeavesTheQueueAlone) {
    Script([](AgentScript& s) { s.recentBlocks = {Block(1'800'000'000, "198.51.100.1")}; });
    StartCounting();
    ASSERT_TRUE(session_.PollAgent(50, false, false));
    const NotificationPopupView before = session_.GetCurrentNotification();
    Script([](AgentScript& s) { s.changeError = "Agent control channel unavailable"; });
    EXPECT_THROW(session_.SelectLanguage(0), std::runtime_error);
    EXPECT_THROW(session_.SetNotificationsEnabled(false), std::runtime_error);
    EXPECT_EQ(session_.GetCurrentNotification(), before);
}

// Disabling sends en_GB false, so the language is kept alongside the new flag. The queue is
// emptied with exactly one notification-listener call.
TEST_F(SessionTest, DisablingNotificationsEmptiesTheQueue) {
    Script([](AgentScript& s) { s.recentBlocks = {Block(1'800'000'000, "198.51.100.1")}; });
    StartCounting();
    ASSERT_TRUE(session_.PollAgent(50, false, false));
    const int before = notificationCalls_;
    session_.SetNotificationsEnabled(false);
    EXPECT_EQ(client_->Calls(), Calls{"SetDisplayPreferences en_GB false"});
    EXPECT_FALSE(session_.GetCurrentNotification().hasNotification);
    EXPECT_EQ(notificationCalls_, before + 1);
}

struct PollCase {
    std::string name;
    bool channelUp;
    int notifications;
};

class SessionPollTest : public SessionTest, public testing::WithParamInterface<PollCase> {};

// The block appearing on the second poll is queued in both cases (count 1). Notification listeners
// fire only when the event channel is down; with it up, the poll's true result is the only redraw
// signal. The third poll sees the same block and returns false, so a block already seen is not
// queued again.
TEST_P(SessionPollTest, ANewBlockInAPollNotifiesOnlyWithTheChannelDown) {
    Script([&](AgentScript& s) { s.eventChannelConnected = GetParam().channelUp; });
    StartCounting();
    EXPECT_FALSE(session_.PollAgent(50, true, true));
    Script([](AgentScript& s) { s.recentBlocks = {Block(1'800'000'000, "198.51.100.1")}; });
    EXPECT_TRUE(session_.PollAgent(50, true, true));
    EXPECT_EQ(notificationCalls_, GetParam().notifications);
    EXPECT_EQ(session_.GetCurrentNotification().count, 1);
    EXPECT_FALSE(session_.PollAgent(50, true, true));  // the same block comes back: nothing new
}

INSTANTIATE_TEST_SUITE_P(Channel, SessionPollTest,
                         testing::ValuesIn(std::vector<PollCase>{{"Down", false, 1}, {"Up", true, 0}}),
                         [](const testing::TestParamInfo<PollCase>& info) { return info.param.name; });

struct BacklogCase {
    std::string name;
    bool suppress;
    int32_t count;
};

class SessionBacklogTest : public SessionTest, public testing::WithParamInterface<BacklogCase> {};

// Two blocks are present at the very first poll. Without suppression both are announced (count 2);
// with suppression neither is queued (count 0).
TEST_P(SessionBacklogTest, TheFirstPollAnnouncesTheBacklogUnlessSuppressed) {
    Script([](AgentScript& s) {
        s.recentBlocks = {Block(1'800'000'001, "198.51.100.2"), Block(1'800'000'000, "198.51.100.1")};
    });
    StartCounting();
    session_.PollAgent(50, GetParam().suppress, false);
    EXPECT_EQ(session_.GetCurrentNotification().count, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Backlog, SessionBacklogTest,
                         testing::ValuesIn(std::vector<BacklogCase>{{"Announced", false, 2}, {"Suppressed", true, 0}}),
                         [](const testing::TestParamInfo<BacklogCase>& info) { return info.param.name; });

// The suppressed first poll sets the baseline. Each delivered event then raises one notification
// call, and the following poll returns true without adding a call. The newest notification is
// current (position 2 of 2). Count trace: the first ShowPrevious makes 3, the second ShowPrevious
// changes nothing, ShowNext makes 4, DismissCurrent makes 5 leaving 1, and DismissAll makes 6 and
// empties the queue.
TEST_F(SessionTest, TakenBlockEventsBecomeNotificationsAndQueueOperationsNotify) {
    StartCounting();
    session_.PollAgent(50, true, false);
    client_->Deliver(BlockEvent(1'800'000'000, "198.51.100.1"));
    client_->Deliver(BlockEvent(1'800'000'001, "198.51.100.2"));
    client_->Drain();
    EXPECT_EQ(notificationCalls_, 2);  // the controller's, passed on on the event thread
    EXPECT_TRUE(session_.PollAgent(50, true, false));
    NotificationPopupView view = session_.GetCurrentNotification();
    EXPECT_EQ(view.position, 2);
    EXPECT_EQ(view.count, 2);
    session_.ShowPreviousNotification();
    EXPECT_EQ(session_.GetCurrentNotification().position, 1);
    session_.ShowPreviousNotification();  // at the first already: nothing changes, nobody told
    EXPECT_EQ(notificationCalls_, 3);
    session_.ShowNextNotification();
    session_.DismissCurrentNotification();
    EXPECT_EQ(session_.GetCurrentNotification().count, 1);
    session_.DismissAllNotifications();
    EXPECT_FALSE(session_.GetCurrentNotification().hasNotification);
    EXPECT_EQ(notificationCalls_, 6);
}

// Stop clears the queue and the page. Start is called again with the same limits and does not
// poll, so the block the agent still holds is not queued again. The window comes back visible, and
// listeners subscribed before Stop are dropped, so SelectPage(1) adds no state call.
TEST_F(SessionTest, StopEmptiesTheQueueAndResetsPageAndWindow) {
    Script([](AgentScript& s) { s.recentBlocks = {Block(1'800'000'000, "198.51.100.1")}; });
    StartCounting();
    session_.PollAgent(50, false, false);
    session_.SelectPage(3);
    session_.SetMainWindowVisible(false);
    const int stateCallsBefore = stateCalls_;
    session_.Stop();
    EXPECT_EQ(session_.GetCurrentNotification(), NotificationPopupView{});
    EXPECT_EQ(session_.GetSelectedPage(), 0);
    session_.Start(50, 1000);
    EXPECT_FALSE(session_.GetCurrentNotification().hasNotification);
    EXPECT_EQ(session_.GetSelectedPage(), 0);
    EXPECT_TRUE(session_.IsMainWindowVisible());
    // The listeners of the earlier run are gone.
    session_.SelectPage(1);
    EXPECT_EQ(stateCalls_, stateCallsBefore);
}

// The listener runs after SelectPage's locks are released, so it can call back into the session
// without deadlocking. It reads page 4, and its own window change takes effect.
TEST_F(SessionTest, AListenerCalledByAFlushMayRunSessionOperations) {
    session_.Start(50, 1000);
    int pages = -1;
    session_.SubscribeStateChanges([&] {
        pages = session_.GetSelectedPage();
        session_.SetMainWindowVisible(false);
    });
    session_.SelectPage(4);
    EXPECT_EQ(pages, 4);
    EXPECT_FALSE(session_.IsMainWindowVisible());
}

// A refused subscription raises the controller's runtime_error out of Start and leaves the session
// stopped, so subscribing returns 0. After the script accepts, a second Start works and hands out
// token 1.
TEST_F(SessionTest, ARefusedAgentSubscriptionPassesThroughAndALaterStartSucceeds) {
    Script([](AgentScript& s) { s.refuseSubscription = true; });
    try {
        session_.Start(50, 1000);
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DesktopShellController failed to subscribe to agent events");
    }
    EXPECT_EQ(session_.SubscribeStateChanges([] {}), 0u);
    Script([](AgentScript& s) { s.refuseSubscription = false; });
    session_.Start(50, 1000);
    EXPECT_EQ(session_.SubscribeStateChanges([] {}), 1u);
}

// A Starting state counts as protection enabled, and a down event channel counts as not connected;
// neither read sends a call. PauseProtection(-3) is sent as -1, then the configuration is queried
// back. The support diagnostics request comes first because it was made first.
TEST_F(SessionTest, ReadsForwardToTheController) {
    Script([](AgentScript& s) {
        s.status.protectionState = ProtectionState::Starting;
        s.eventChannelConnected = false;
    });
    StartCounting();
    EXPECT_TRUE(session_.IsProtectionEnabled());
    EXPECT_FALSE(session_.IsAgentConnected());
    EXPECT_EQ(session_.GetSupportInformation(), "diagnostics text");
    session_.PauseProtection(-3);
    EXPECT_EQ(client_->Calls(), (Calls{"GetSupportDiagnostics", "SetProtectionPause -1", "QueryConfiguration"}));
}

}  // namespace
}  // namespace qvsky::desktop
