/*
 * Tests DesktopShellApplicationCore against a scripted agent client, checking the agent calls it
 * records, its subscriber count and the answers the core forwards. Each CoreTest builds one client
 * and a core over it. The cases cover refusal of a null client, the defaults of a never-started
 * core, a repeated Start, token numbering across runs, recovery from a refused subscription, and
 * exceptions passing from below.
 */
#include "desktop/shell/shell_application_core.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/shell/scripted_agent_client_test.h"

namespace qvsky::desktop {
namespace {

using namespace agent_contract;
using test::AgentScript;
using test::Block;
using test::ScriptedAgentClient;
using Calls = std::vector<std::string>;

class CoreTest : public testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so Drain happens while core_ still
    // exists.
    void TearDown() override { client_->Drain(); }

    std::shared_ptr<ScriptedAgentClient> client_ = std::make_shared<ScriptedAgentClient>();
    DesktopShellApplicationCore core_{client_};
};

// The message is the one the core's constructor throws, not the controller's.
TEST(CoreConstructionTest, ANullClientIsRefused) {
    try {
        DesktopShellApplicationCore core(nullptr);
        FAIL() << "constructed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Desktop shell application core requires an agent client");
    }
}

// Every operation on a stopped core answers its default: false, empty records, an empty string,
// page 0 and token 0. The recorded call list and the subscriber count stay empty, so none of them
// reached the client.
TEST_F(CoreTest, ANeverStartedCoreAnswersNotRunningAndContactsNothing) {
    EXPECT_FALSE(core_.IsRunning());
    EXPECT_EQ(core_.GetStatus(), DesktopShellStatus{});
    EXPECT_EQ(core_.GetPresentation(), DesktopPresentation{});
    EXPECT_FALSE(core_.IsProtectionEnabled());
    EXPECT_FALSE(core_.IsAgentConnected());
    EXPECT_FALSE(core_.PollAgent(false, true));
    core_.RefreshFromAgent();
    core_.RefreshStatus();
    EXPECT_EQ(core_.GetSupportInformation(), "");
    EXPECT_EQ(core_.GetCurrentNotification(), NotificationPopupView{});
    core_.ShowNextNotification();
    core_.ShowPreviousNotification();
    core_.DismissCurrentNotification();
    core_.DismissAllNotifications();
    EXPECT_EQ(core_.GetSelectedPage(), 0);
    core_.SelectPage(2);
    EXPECT_FALSE(core_.IsMainWindowVisible());
    core_.SetMainWindowVisible(false);
    EXPECT_FALSE(core_.SelectLanguage(0));
    core_.SetNotificationsEnabled(false);
    core_.PauseProtection(-1);
    EXPECT_EQ(core_.SubscribeStateChanges([] {}), 0u);
    EXPECT_EQ(core_.SubscribeNotificationChanges([] {}), 0u);
    core_.UnsubscribeStateChanges(1);
    core_.UnsubscribeNotificationChanges(1);
    core_.Stop();
    EXPECT_EQ(client_->Calls(), Calls{});
    EXPECT_EQ(client_->SubscriberCount(), 0u);
}

// The first Start records the session start's five queries and one event subscription, with 50 and
// 1000 being kRecentBlockLimit and kBlockHistoryLimit. The second Start adds nothing.
TEST_F(CoreTest, StartTwiceStartsOnceWithTheCoresLimits) {
    core_.Start();
    core_.Start();
    EXPECT_TRUE(core_.IsRunning());
    EXPECT_EQ(client_->Calls(), (Calls{"GetStatus", "QueryConfiguration", "GetStatistics",
                                       "GetRecentBlockedConnections 50", "GetBlockHistory 1000", "SubscribeEvents"}));
    client_->ClearCalls();
    core_.RefreshFromAgent();
    core_.PollAgent(false, true);
    // RefreshFromAgent repeats the five queries, and PollAgent(false, true) adds one further
    // recent-blocks query with the limit 50.
    EXPECT_EQ(client_->Calls(),
              (Calls{"GetStatus", "QueryConfiguration", "GetStatistics", "GetRecentBlockedConnections 50",
                     "GetBlockHistory 1000", "GetRecentBlockedConnections 50"}));
}

// Tokens 1 and 2 are issued in the first run and 3 after the restart. Removing 1 and 2 later
// changes nothing: the SelectPage(1) change reaches only the new subscriber, so first stays 0 and
// later becomes 1.
TEST_F(CoreTest, TokensStartAtOneAndThoseOfAnEarlierRunAreGone) {
    EXPECT_EQ(core_.SubscribeStateChanges([] {}), 0u);
    core_.Start();
    int first = 0;
    int later = 0;
    EXPECT_EQ(core_.SubscribeStateChanges([&] { ++first; }), 1u);
    EXPECT_EQ(core_.SubscribeStateChanges([&] { ++first; }), 2u);
    core_.Stop();
    EXPECT_FALSE(core_.IsRunning());
    core_.Start();
    const uint64_t token = core_.SubscribeStateChanges([&] { ++later; });
    EXPECT_EQ(token, 3u);
    core_.UnsubscribeStateChanges(1);
    core_.UnsubscribeStateChanges(2);
    core_.SelectPage(1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(later, 1);
    // Once its token is removed the subscriber hears nothing more, so later stays 1 after
    // SelectPage(2).
    core_.UnsubscribeStateChanges(token);
    core_.SelectPage(2);
    EXPECT_EQ(later, 1);
}

// The message comes from the controller's Start, passed on unchanged through the session and the
// core.
TEST_F(CoreTest, AFailedSubscriptionLeavesTheCoreStoppedAndALaterStartSucceeds) {
    AgentScript script;
    script.refuseSubscription = true;
    client_->SetScript(script);
    try {
        core_.Start();
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DesktopShellController failed to subscribe to agent events");
    }
    EXPECT_FALSE(core_.IsRunning());
    // Returns 0 because the failed Start left the core stopped.
    EXPECT_EQ(core_.SubscribeStateChanges([] {}), 0u);
    script.refuseSubscription = false;
    client_->SetScript(script);
    core_.Start();
    EXPECT_TRUE(core_.IsRunning());
    // After the retry the client holds one subscriber, so the failed attempt left no subscription
    // behind.
    EXPECT_EQ(client_->SubscriberCount(), 1u);
}

// All three changes throw the scripted error text unchanged, and IsRunning still answers true
// afterwards.
TEST_F(CoreTest, ExceptionsFromBelowPassUnchanged) {
    core_.Start();
    AgentScript script = client_->Script();
    script.changeError = "The agent could not apply the requested change";
    client_->SetScript(script);
    for (const auto& change : std::vector<std::function<void()>>{[&] { core_.SelectLanguage(1); },
                                                                 [&] { core_.SetNotificationsEnabled(false); },
                                                                 [&] { core_.PauseProtection(0); }}) {
        try {
            change();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "The agent could not apply the requested change");
        }
    }
    EXPECT_TRUE(core_.IsRunning());  // the core's own lock was released by unwinding
}

// The script's status and single recent block are read back through the core, the status card
// title is taken from the status text, and the support text is the script's.
TEST_F(CoreTest, ForwardsTheSessionsAnswers) {
    AgentScript script;
    script.status.protectionState = ProtectionState::Protected;
    script.status.statusText = "Protected";
    script.recentBlocks = {Block(1'800'000'000, "198.51.100.1")};
    client_->SetScript(script);
    core_.Start();
    int notifications = 0;
    core_.SubscribeNotificationChanges([&] { ++notifications; });
    EXPECT_TRUE(core_.IsProtectionEnabled());
    EXPECT_TRUE(core_.IsAgentConnected());
    EXPECT_EQ(core_.GetStatus().status.statusText, "Protected");
    EXPECT_EQ(core_.GetPresentation().statusCard.statusTitle, "Protected");
    EXPECT_EQ(core_.GetSupportInformation(), "diagnostics text");
    EXPECT_TRUE(core_.IsMainWindowVisible());
    EXPECT_TRUE(core_.PollAgent(false, false));
    EXPECT_EQ(core_.GetCurrentNotification().titleText, "IP Blocked - QV Skyrampart");
    core_.DismissAllNotifications();
    // Across the poll that raised the notification and the dismissal, the notification subscriber
    // is called exactly once.
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace qvsky::desktop
