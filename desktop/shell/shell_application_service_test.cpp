// The shell application end to end: the real agent client of DesktopShellApplication against the
// fake agent registered and started as the service "QVSkyAPI" (Wine's manager, or the stand-in).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/shell/agent_client.h"
#include "desktop/shell/agent_client_service_test.h"
#include "desktop/shell/shell_application.h"
#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {
namespace {

using namespace std::chrono_literals;
using agent_contract::test::AgentServiceTest;
using agent_contract::test::Eventually;

// Counts the calls of a subscriber and remembers whether one came from another thread.
class CallCounter {
public:
    ChangeListener Listener() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++calls_;
            if (std::this_thread::get_id() != testThread_) ++otherThreadCalls_;
            changed_.notify_all();
        };
    }
    int Calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    bool WaitForOtherThreadCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return otherThreadCalls_ >= count; });
    }

private:
    const std::thread::id testThread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int otherThreadCalls_ = 0;
};

class ShellApplicationServiceTest : public AgentServiceTest {
protected:
    std::string StateFile() override {
        return R"({"status": {"protectionState": 1, "agentRunning": true, "enforcementAvailable": true,
                   "statusText": "Protected"},
                   "configuration": {"languageCode": "en_GB", "showBlockNotifications": true},
                   "statistics": {"knownThreatCount": 12, "fetchedAtUnixSeconds": 1700000000},
                   "recentBlockedConnections": [{"unixTimestamp": 1700000000, "direction": 2,
                     "address": "198.51.100.9", "countryCode": "SE", "blockType": "IP"}],
                   "blockHistory": [{"unixTimestamp": 1700000000, "direction": 2, "address": "198.51.100.9"},
                                    {"unixTimestamp": 1690000000, "direction": 1, "address": "198.51.100.8"}]})";
    }
    // The pause is refused as the service refuses one the policy forbids. The block follows the
    // sixth request: the start's five, then the test's status refresh once the channel is up.
    std::string ScriptFile() override {
        return "answer 20 3\nawait 6\n+50 block 203.0.113.77 bad.example.test IP SE\n";
    }
};

TEST_F(ShellApplicationServiceTest, StartBlockLanguagePauseAndLossOfTheService) {
    DesktopShellApplication application(L"");
    application.Start();
    ASSERT_TRUE(application.IsRunning());
    const DesktopShellStatus status = application.GetStatus();
    EXPECT_EQ(status.status.statusText, "Protected");
    EXPECT_EQ(status.statistics.knownThreatCount, 12u);
    ASSERT_EQ(status.recentBlocks.size(), 1u);
    EXPECT_EQ(status.recentBlocks[0].address, "198.51.100.9");
    EXPECT_EQ(status.blockHistory.size(), 2u);

    CallCounter notifications;
    CallCounter states;
    application.SubscribeNotificationChanges(notifications.Listener());
    application.SubscribeStateChanges(states.Listener());
    ASSERT_TRUE(Eventually([&] { return application.IsAgentConnected(); }));
    application.RefreshStatus();
    ASSERT_TRUE(notifications.WaitForOtherThreadCalls(1)) << "the block reached no subscriber on the event thread";

    EXPECT_TRUE(application.PollAgent(true, false));
    NotificationPopupView view = application.GetCurrentNotification();
    EXPECT_EQ(view.titleText, "IP Blocked - QV Skyrampart");
    EXPECT_EQ(view.position, 1);
    EXPECT_EQ(view.count, 1);
    EXPECT_EQ(view.targetText, "203.0.113.77");

    const int stateCallsBefore = states.Calls();
    ASSERT_TRUE(application.SelectLanguage(0));
    EXPECT_GT(states.Calls(), stateCallsBefore);
    {
        // The service took the language: another client reads it back.
        agent_contract::WindowsAgentClient reader(u"QVSkyAPI");
        EXPECT_EQ(reader.GetConfiguration().languageCode, "sv_SE");
    }
    // The service publishes SettingsUpdated before it answers: the event is applied during the
    // change and its notification delivered at the change's end.
    EXPECT_EQ(application.GetPresentation().textCatalog.language, "sv_SE");

    try {
        application.PauseProtection(-1);
        ADD_FAILURE() << "the refused pause was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), agent_contract::kAgentRefusedChange);
    }

    platform::ScopedServiceControlHandle service(control_);
    ASSERT_TRUE(StopService(service));
    application.RefreshFromAgent();
    const DesktopPresentation presentation = application.GetPresentation();
    const StatusTexts& swedish = GetStatusTexts("sv_SE");
    EXPECT_EQ(presentation.textCatalog.language, "sv_SE");
    EXPECT_EQ(presentation.statusCard.statusTitle.rfind(swedish.unknown, 0), 0u) << presentation.statusCard.statusTitle;
    EXPECT_NE(presentation.statusCard.statusDetail.find(swedish.serviceCommunicationFailed), std::string::npos)
        << presentation.statusCard.statusDetail;
    EXPECT_EQ(presentation.status.blockHistory.size(), 3u);  // the rows last received stay
    application.Stop();
    EXPECT_FALSE(application.IsRunning());
}

}  // namespace
}  // namespace qvsky::desktop
