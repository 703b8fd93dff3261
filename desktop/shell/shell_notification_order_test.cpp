// Which thread tells a listener of a change, in which order, and how often, in each of the three
// layers of the shell core; and a bounded stress run of events against operations and restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "desktop/shell/scripted_agent_client_test.h"
#include "desktop/shell/shell_application_core.h"
#include "desktop/shell/shell_controller.h"
#include "desktop/shell/shell_session.h"

namespace qvsky::desktop {
namespace {

using namespace agent_contract;
using namespace std::chrono_literals;
using test::AgentScript;
using test::BlockEvent;
using test::ScriptedAgentClient;
using test::StatusEvent;

struct Call {
    std::string kind;
    std::thread::id thread;
    friend bool operator==(const Call&, const Call&) = default;
};

void PrintTo(const Call& call, std::ostream* out) { *out << call.kind; }

class Recorder {
public:
    ChangeListener Listener(std::string kind) {
        return [this, kind] {
            const std::lock_guard lock(mutex_);
            calls_.push_back({kind, std::this_thread::get_id()});
        };
    }
    std::vector<Call> Calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The three layers as the tests drive them: subscribe, refresh and nothing else.
struct ControllerLayer {
    explicit ControllerLayer(std::shared_ptr<IAgentClient> client) : layer(std::move(client)) { layer.Start(50, 1000); }
    void Subscribe(Recorder& recorder) {
        layer.SubscribeStateChanges(recorder.Listener("state"));
        layer.SubscribeNotificationChanges(recorder.Listener("notification"));
    }
    void Refresh() { layer.RefreshFromAgent(50, 1000); }
    void Read() { layer.GetStatus(); }
    DesktopShellController layer;
};

struct SessionLayer {
    explicit SessionLayer(std::shared_ptr<IAgentClient> client) : layer(std::move(client)) { layer.Start(50, 1000); }
    void Subscribe(Recorder& recorder) {
        layer.SubscribeStateChanges(recorder.Listener("state"));
        layer.SubscribeNotificationChanges(recorder.Listener("notification"));
    }
    void Refresh() { layer.RefreshFromAgent(50, 1000); }
    void Read() { layer.GetStatus(); }
    DesktopShellSession layer;
};

struct CoreLayer {
    explicit CoreLayer(std::shared_ptr<IAgentClient> client) : layer(std::move(client)) { layer.Start(); }
    void Subscribe(Recorder& recorder) {
        layer.SubscribeStateChanges(recorder.Listener("state"));
        layer.SubscribeNotificationChanges(recorder.Listener("notification"));
    }
    void Refresh() { layer.RefreshFromAgent(); }
    void Read() { layer.GetStatus(); }
    DesktopShellApplicationCore layer;
};

template <class Layer>
class NotificationOrderTest : public testing::Test {
protected:
    void TearDown() override { client_->Drain(); }

    std::shared_ptr<ScriptedAgentClient> client_ = std::make_shared<ScriptedAgentClient>();
    Layer layer_{client_};
    Recorder recorder_;
};

using Layers = testing::Types<ControllerLayer, SessionLayer, CoreLayer>;
class LayerNames {
public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same_v<T, ControllerLayer>) return "Controller";
        if (std::is_same_v<T, SessionLayer>) return "Session";
        return "Core";
    }
};
TYPED_TEST_SUITE(NotificationOrderTest, Layers, LayerNames);

TYPED_TEST(NotificationOrderTest, AnEventWhileIdleTellsNotificationListenersFirstOnTheEventThread) {
    this->layer_.Subscribe(this->recorder_);
    this->client_->Deliver(BlockEvent(1'800'000'000, "198.51.100.1"));
    this->client_->Drain();
    const std::thread::id eventThread = this->client_->EventThreadId();
    EXPECT_EQ(this->recorder_.Calls(), (std::vector<Call>{{"notification", eventThread}, {"state", eventThread}}));
}

TYPED_TEST(NotificationOrderTest, EventsDuringARefreshAreToldAtItsEndOnTheRefreshingThread) {
    this->layer_.Subscribe(this->recorder_);
    this->client_->HoldNext("GetBlockHistory");
    std::thread::id refreshingThread;
    std::thread refresh([&] {
        refreshingThread = std::this_thread::get_id();
        this->layer_.Refresh();
    });
    ASSERT_TRUE(this->client_->WaitUntilHeld());
    this->client_->Deliver(StatusEvent(ProtectionState::Protected, "Protected"));
    this->client_->Deliver(BlockEvent(1'800'000'000, "198.51.100.1"));
    this->client_->Deliver(StatusEvent(ProtectionState::Degraded, "Degraded"));
    this->client_->Drain();
    EXPECT_TRUE(this->recorder_.Calls().empty());
    this->client_->Release();
    refresh.join();
    // The controller tells its state listeners once for the refresh and once for the events; the
    // layers above fold what arrives during one of their operations into one call of each kind.
    std::vector<Call> expected{{"state", refreshingThread}, {"notification", refreshingThread}};
    if (std::is_same_v<TypeParam, ControllerLayer>) expected.insert(expected.begin(), {"state", refreshingThread});
    EXPECT_EQ(this->recorder_.Calls(), expected);
}

TYPED_TEST(NotificationOrderTest, AFailedChangeStillDeliversWhatWasDeferredDuringIt) {
    this->layer_.Subscribe(this->recorder_);
    AgentScript script = this->client_->Script();
    script.changeError = "The agent refused the requested change";
    this->client_->SetScript(script);
    this->client_->HoldNext("SetDisplayPreferences");
    std::thread::id changingThread;
    std::string error;
    std::thread change([&] {
        changingThread = std::this_thread::get_id();
        try {
            this->layer_.layer.SetNotificationsEnabled(false);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    ASSERT_TRUE(this->client_->WaitUntilHeld());
    this->client_->Deliver(StatusEvent(ProtectionState::Degraded, "Degraded"));
    this->client_->Drain();
    EXPECT_TRUE(this->recorder_.Calls().empty());
    this->client_->Release();
    change.join();
    EXPECT_EQ(error, "The agent refused the requested change");
    EXPECT_EQ(this->recorder_.Calls(), (std::vector<Call>{{"state", changingThread}}));
}

// An event whose notification finds an operation running leaves it to that operation's end. When
// the operation ends on another thread just then, the notification must still be told, with no
// later operation to carry it. Each round runs reads on another thread while one block arrives,
// then ends the reads: from then on nothing else could tell the listener.
TYPED_TEST(NotificationOrderTest, AnEventRacingTheEndOfAnotherThreadsOperationIsTold) {
    constexpr int kRounds = 300;
    std::atomic<int> notifications{0};
    this->layer_.layer.SubscribeNotificationChanges([&] { ++notifications; });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            while (reading) this->layer_.Read();
        });
        const int before = notifications.load();
        this->client_->Deliver(BlockEvent(1'800'000'000 + round, "198.51.100.1"));
        this->client_->Drain();
        reading = false;
        reader.join();
        ASSERT_GT(notifications.load(), before) << "the block's notification was left pending";
    }
}

TEST(DispatchStopTest, AStopDuringADispatchEndsItBeforeTheNextListener) {
    auto client = std::make_shared<ScriptedAgentClient>();
    DesktopShellController controller(client);
    controller.Start(50, 1000);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool stopped = false;
    int calls = 0;
    const auto listener = [&] {
        std::unique_lock lock(mutex);
        ++calls;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return stopped; });
    };
    controller.SubscribeStateChanges(listener);
    controller.SubscribeStateChanges(listener);
    client->Deliver(StatusEvent(ProtectionState::Protected, "Protected"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
    }
    controller.Stop();
    {
        const std::lock_guard lock(mutex);
        stopped = true;
        changed.notify_all();
    }
    client->Drain();
    EXPECT_EQ(calls, 1);
}

TEST(EarlierStartTest, EventsThroughTheSubscriptionOfAnEarlierStartReachNobody) {
    auto client = std::make_shared<ScriptedAgentClient>();
    DesktopShellApplicationCore core(client);
    core.Start();
    core.Stop();
    core.Start();
    Recorder recorder;
    core.SubscribeNotificationChanges(recorder.Listener("notification"));
    client->DeliverThroughEarlierSubscriptions(BlockEvent(1'800'000'000, "198.51.100.1"));
    client->Drain();
    // Once through the current subscription; the earlier one drops its copy.
    EXPECT_EQ(recorder.Calls().size(), 1u);
}

// Events without pause against random operations and restarts, with subscribers that call back
// into the core. Bounded in count and time. Fails on a deadlock (the test's time-out), on a
// subscriber of a stopped run called by a delivery that began after the stop, and under
// ThreadSanitizer on any race.
TEST(ShellCoreStressTest, EventsAgainstOperationsAndRestarts) {
    constexpr int kOperations = 3000;
    constexpr auto kTimeLimit = 3s;
    auto client = std::make_shared<ScriptedAgentClient>();
    AgentScript script;
    script.recentBlocks = {test::Block(1'800'000'000, "198.51.100.1")};
    client->SetScript(script);
    DesktopShellApplicationCore core(client);

    std::mutex runsMutex;
    // Per run: 0 while it runs, else one more than the deliveries begun when its stop returned.
    std::vector<uint64_t> stoppedAtDelivery{0};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    const std::thread::id callingThread = std::this_thread::get_id();
    const auto subscribe = [&](size_t run) {
        const auto listener = [&, run](bool callBack) {
            ++calls;
            {
                const std::lock_guard lock(runsMutex);
                const uint64_t stoppedAt = stoppedAtDelivery[run];
                const bool late = stoppedAt != 0 && (std::this_thread::get_id() == callingThread ||
                                                     client->DeliveriesStarted() >= stoppedAt);
                if (late) ++lateCalls;
            }
            // Only on the calling thread: on the event thread a listener must not wait for an
            // operation (the user interface posts to its own thread instead).
            if (callBack && std::this_thread::get_id() == callingThread) core.GetSelectedPage();
        };
        core.SubscribeStateChanges([listener] { listener(true); });
        core.SubscribeNotificationChanges([listener] { listener(false); });
    };

    std::atomic<bool> done{false};
    std::thread events([&] {
        for (int64_t i = 0; !done.load(); ++i) {
            client->Deliver(i % 3 == 0 ? BlockEvent(1'800'000'000 + i, "198.51.100." + std::to_string(i % 250))
                                       : StatusEvent(ProtectionState::Protected, "Protected"));
            if (i % 32 == 0) client->Drain();
        }
    });

    core.Start();
    subscribe(0);
    std::mt19937 random(34);
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    for (int i = 0; i < kOperations && std::chrono::steady_clock::now() < deadline; ++i) {
        switch (random() % 12) {
            case 0: {
                core.Stop();
                const std::lock_guard lock(runsMutex);
                if (stoppedAtDelivery.back() == 0) stoppedAtDelivery.back() = client->DeliveriesStarted() + 1;
                break;
            }
            case 1:
                if (!core.IsRunning()) {
                    core.Start();
                    size_t run = 0;
                    {
                        const std::lock_guard lock(runsMutex);
                        stoppedAtDelivery.push_back(0);
                        run = stoppedAtDelivery.size() - 1;
                    }
                    subscribe(run);
                }
                break;
            case 2:
                core.PollAgent(false, random() % 2 == 0);
                break;
            case 3:
                core.RefreshFromAgent();
                break;
            case 4:
                core.SelectPage(static_cast<int>(random() % 3));
                break;
            case 5:
                core.SetMainWindowVisible(random() % 2 == 0);
                break;
            case 6:
                core.SelectLanguage(static_cast<unsigned>(random() % 3));
                break;
            case 7:
                core.ShowPreviousNotification();
                break;
            case 8:
                core.DismissCurrentNotification();
                break;
            case 9:
                core.GetPresentation();
                break;
            case 10:
                core.RefreshStatus();
                break;
            default:
                core.GetCurrentNotification();
                break;
        }
    }
    done = true;
    events.join();
    client->Drain();
    core.Stop();
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace qvsky::desktop
