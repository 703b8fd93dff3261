// Races of the client's event side, for ThreadSanitizer: subscriptions that come and go while events
// are dispatched, and Stop against a reader in every phase of its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "contract/event_builders.h"
#include "contract/frame.h"
#include "contract/record_encoders.h"
#include "desktop/shell/agent_client.h"
#include "platform/process/process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"
#include "tools/fake_agent_service/fake_agent.h"

namespace qvsky::agent_contract {
namespace {

namespace ipc = windows_ipc;
using std::chrono::milliseconds;

// A client of the fake agent serving the pipes named after `name` in this process.
AgentClientSeams SeamsFor(const std::string& name) {
    // acceptedServer names this process, so the server-process check accepts the fake agent
    // running here.
    AgentClientSeams seams;
    seams.controlPipeName = name + ".Control";
    seams.eventPipeName = name + ".Events";
    seams.acceptedServer = [] { return std::optional<uint32_t>(platform::CurrentProcessId()); };
    seams.identityProvider = [] { return std::string("identity"); };
    return seams;
}

TEST(AgentClientRaceTest, SubscriptionsComeAndGoWhileEventsAreDispatched) {
    const std::string name = platform::test::UniqueName("qvsky-client-race");
    tools::FakeAgentService fake(tools::FakeAgentState{}, {name + ".Control", name + ".Events"});
    ASSERT_TRUE(fake.Open());
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(name));

    std::atomic<bool> publishing{true};
    std::atomic<uint64_t> delivered{0};
    // The anchor stays subscribed for the whole churn, so an event can be delivered at any moment.
    // It is the last subscription removed, at the end of the test.
    const uint64_t anchor = client.SubscribeEvents([&](const AgentEvent&) { delivered.fetch_add(1); });
    std::thread publisher([&] {
        while (publishing) fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{}));
    });
    std::vector<std::thread> subscribers;
    // Four threads each add and remove a subscription 40 times, 1 ms apart, while the publisher
    // keeps dispatching.
    for (int t = 0; t < 4; ++t) {
        subscribers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                const uint64_t token = client.SubscribeEvents([&](const AgentEvent&) { delivered.fetch_add(1); });
                std::this_thread::sleep_for(milliseconds(1));
                client.UnsubscribeEvents(token);
            }
        });
    }
    for (std::thread& thread : subscribers) thread.join();
    // The wait is bounded at 10 s, so a reader that never delivers fails the expectation instead
    // of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    // Publishing stops before the join; otherwise the publisher's loop never ends.
    publishing = false;
    publisher.join();
    EXPECT_GT(delivered.load(), 0u);
    client.UnsubscribeEvents(anchor);
    // With the anchor, the last subscription, gone, the event channel must already report itself
    // disconnected.
    EXPECT_FALSE(client.IsEventChannelConnected());
}

// Each round subscribes a callback that adds and removes a subscription while it is being
// dispatched, then removes that callback from this thread.
TEST(AgentClientRaceTest, AStopWaitsForASubscriberThatChangesSubscriptionsInItsCallback) {
    const std::string name = platform::test::UniqueName("qvsky-client-reentry");
    tools::FakeAgentService fake(tools::FakeAgentState{}, {name + ".Control", name + ".Events"});
    ASSERT_TRUE(fake.Open());
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(name));
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        while (publishing) fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{}));
    });
    for (int round = 0; round < 10; ++round) {
        std::atomic<bool> called{false};
        const uint64_t token = client.SubscribeEvents([&](const AgentEvent&) {
            called = true;
            // Subscribes with no callback and drops that subscription at once, changing the
            // subscriptions from inside a dispatch.
            client.UnsubscribeEvents(client.SubscribeEvents(nullptr));
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!called && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
        client.UnsubscribeEvents(token);  // may meet the callback inside its own subscription change
    }
    publishing = false;
    publisher.join();
}

// Counted over all channels and rounds; after each Stop the two must be equal, one destructor per
// constructor.
std::atomic<int> connectionsOpen{0};
std::atomic<int> connectionsClosed{0};

// A connection that serves a few event frames, then blocks in its read until its reader's stop.
class ScriptedEventConnection final : public platform::PipeConnection {
public:
    ScriptedEventConnection() { connectionsOpen.fetch_add(1); }
    ~ScriptedEventConnection() override { connectionsClosed.fetch_add(1); }

    // Reads 0 to 5 alternate header and payload, which is three events. After that, each read
    // waits on the stop signal for up to timeoutMs and returns aborted when it is set, otherwise a
    // timeout.
    platform::PipeIoResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                                const platform::PipeStopSignal* stop) override {
        // A stop already set aborts before anything is served.
        if (stop != nullptr && stop->IsSet()) return {platform::kErrorOperationAborted, 0};
        if (served_ >= 6) {
            if (stop != nullptr && stop->Wait(timeoutMs)) return {platform::kErrorOperationAborted, 0};
            return {platform::kErrorTimeout, 0};
        }
        // Even reads (0, 2, 4) serve the header and odd reads (1, 3, 5) the payload.
        const std::vector<uint8_t>& message = served_ % 2 == 0 ? header_ : payload_;
        ++served_;
        if (message.size() > buffer.size()) return {platform::kErrorMoreData, buffer.size()};
        std::copy(message.begin(), message.end(), buffer.begin());
        return {0, message.size()};
    }
    // Every write reports a broken pipe.
    platform::PipeIoResult Write(std::span<const uint8_t>, uint32_t, const platform::PipeStopSignal*) override {
        return {platform::kErrorBrokenPipe, 0};
    }
    std::optional<uint32_t> PeerProcessId() override { return 1; }

private:
    static std::vector<uint8_t> Payload() {
        return EncodeAgentEvent(MakeStatusEvent(AgentEventKind::StatusUpdated, {}));
    }
    static std::vector<uint8_t> Header() {
        ipc::FrameHeader header;
        header.kind = ipc::FrameKind::Event;
        header.messageType = ipc::AgentMessageType::EventNotification;
        // The header announces exactly the encoded payload's length, so the reader expects the
        // payload that follows.
        header.payloadLength = static_cast<uint32_t>(Payload().size());
        const auto bytes = ipc::EncodeFrameHeader(header);
        return {bytes.begin(), bytes.end()};
    }

    // Header() encodes the payload itself, so these initializers do not depend on each other's
    // order.
    const std::vector<uint8_t> header_ = Header();
    const std::vector<uint8_t> payload_ = Payload();
    int served_ = 0;
};

TEST(AgentClientRaceTest, StopRacesTheReaderAndEveryConnectionIsClosedOnce) {
    // Each connect builds a new connection, so every reconnect adds to connectionsOpen.
    AgentEventChannel channel(
        "unused",
        [](std::string_view, platform::PipeDirection, uint32_t,
           uint32_t& error) -> std::unique_ptr<platform::PipeConnection> {
            error = 0;
            return std::make_unique<ScriptedEventConnection>();
        },
        EventChannelTimings{.absentRetryMs = 1, .busyWaitMs = 1, .otherRetryMs = 1, .reconnectPauseMs = 1});
    std::atomic<bool> watching{true};
    // Polls IsConnected throughout, so the connection state is read while Start and Stop change
    // it.
    std::thread watcher([&] {
        while (watching) channel.IsConnected();
    });
    std::atomic<int> events{0};
    for (int round = 0; round < 60; ++round) {
        channel.Start([&](const AgentEvent&) { events.fetch_add(1); });
        // The pause grows from 0 to 2950 µs in steps of 50 µs, so Stop meets the reader in
        // different phases: connecting, reading frames, or waiting in a blocked read.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        channel.Stop();
        // Equal counts show that Stop did not return before the reader destroyed each connection
        // it opened.
        EXPECT_EQ(connectionsOpen.load(), connectionsClosed.load()) << "a stopped reader has closed what it opened";
    }
    // On a slow machine every round above may stop its reader before the first event: one more round,
    // stopped only once an event came, shows that the reader delivers at all.
    channel.Start([&](const AgentEvent&) { events.fetch_add(1); });
    EXPECT_TRUE(platform::test::Eventually([&] { return events.load() > 0; }));
    channel.Stop();
    EXPECT_EQ(connectionsOpen.load(), connectionsClosed.load());
    watching = false;
    watcher.join();
}

}  // namespace
}  // namespace qvsky::agent_contract
