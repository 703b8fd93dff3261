// AgentEventChannel and the client's subscriptions against a raw event pipe server of the test's
// own (frames byte for byte) and against the fake agent service.
#include "desktop/shell/agent_event_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contract/ascii_whitespace.h"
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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// kPatience bounds every wait in these tests (recorder waits, WaitUntil polls and AcceptClient's
// 10-second give-up), so a reader that hangs fails its test instead of stalling the run.
constexpr auto kPatience = std::chrono::seconds(10);

// Both the raw server and the fake service run inside the test process, so this process id is the
// only server a connector here accepts.
std::optional<uint32_t> ThisProcess() { return platform::CurrentProcessId(); }

// The connector accepts only pipes served by this process, and counts every attempt in attempts
// when it is given, whether the attempt connected or not.
AgentPipeConnector ConnectorToThisProcess(std::atomic<int>* attempts = nullptr) {
    return [attempts](std::string_view name, platform::PipeDirection direction, uint32_t waitMs, uint32_t& error) {
        auto pipe = platform::ConnectToPipeServedBy(name, direction, waitMs, &ThisProcess, error);
        // Counted after the attempt has returned, so attempts >= 1 means the first try has
        // finished and, with no pipe yet, the reader is in its absentRetryMs pause.
        if (attempts) ++*attempts;
        return pipe;
    };
}

// Collects delivered events and lets a test wait for them.
class EventRecorder {
public:
    // Runs on the reader thread; it appends and notifies under the same mutex that WaitFor waits
    // on, so no wakeup is lost.
    void operator()(const AgentEvent& event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // The callback captures this, so the recorder must outlive every call the channel or client
    // makes to it.
    std::function<void(const AgentEvent&)> Callback() {
        return [this](const AgentEvent& event) { (*this)(event); };
    }
    // Counts are cumulative, not per call: after WaitFor(1) succeeds, WaitFor(2) waits for one
    // more event. Returns false if the count is not reached within kPatience.
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
    }
    // A copy taken under the lock, so a test can index it while the reader may still append.
    std::vector<AgentEvent> Events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AgentEvent> events_;
};

// Polls condition through Eventually, sleeping 5 ms between tries, with kPatience as the limit.
bool WaitUntil(const std::function<bool()>& condition) {
    return platform::test::Eventually(condition, kPatience, [] { std::this_thread::sleep_for(milliseconds(5)); });
}

// A well-formed payload from the contract encoder: only kind and message are set, every other
// field keeps its default.
std::vector<uint8_t> EventPayload(AgentEventKind kind, std::string message = {}) {
    AgentEvent event;
    event.kind = kind;
    event.message = std::move(message);
    return EncodeAgentEvent(event);
}

// One frame as the event server writes it, with a header the row may spoil.
struct Frame {
    ipc::FrameHeader header;
    std::vector<uint8_t> payload;
};

// Header fields not set here keep FrameHeader's defaults (magic, version, request id, status); the
// rows expect such a frame to pass the reader's header check, because the marker built this way is
// delivered.
Frame EventFrame(std::vector<uint8_t> payload) {
    Frame frame;
    frame.header.kind = ipc::FrameKind::Event;
    frame.header.messageType = ipc::AgentMessageType::EventNotification;
    frame.header.payloadLength = static_cast<uint32_t>(payload.size());
    frame.payload = std::move(payload);
    return frame;
}

// Begins from a valid StatusUpdated frame and lets the row change a single header field, so each
// row exercises one reason for a header to be refused.
template <typename Spoil>
Frame Spoilt(Spoil spoil) {
    Frame frame = EventFrame(EventPayload(AgentEventKind::StatusUpdated));
    spoil(frame.header);
    return frame;
}

// Builds a payload by hand: kind, mask and a zero, each as four little-endian bytes, then the
// tail. For example, RawEvent(42, 0) gives the 12 bytes 2A 00 00 00, 00 00 00 00, 00 00 00 00.
std::vector<uint8_t> RawEvent(uint32_t kind, uint32_t mask, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> payload;
    for (const uint32_t value : {kind, mask, 0u}) {
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<uint8_t>(value >> shift));
    }
    payload.insert(payload.end(), tail.begin(), tail.end());
    return payload;
}

// An event server of the test's own: one instance that writes whatever frames a row gives it.
class RawEventServer {
public:
    // Creates one outbound instance; a failure is reported with its error code through EXPECT,
    // since a constructor cannot ASSERT.
    RawEventServer() {
        uint32_t error = 0;
        instance_ = platform::CreatePipeInstance({name_, platform::PipeDirection::Outbound, true, 65536}, error);
        EXPECT_TRUE(instance_) << error;
    }
    const std::string& Name() const { return name_; }

    // True once a client connected within the patience.
    bool AcceptClient() {
        // The timer sets giveUp after 10 seconds unless it was set first; Wait returns true when
        // it is set earlier, and the timer then ends without setting it again.
        platform::PipeStopSignal giveUp;
        std::thread timer([&] {
            if (!giveUp.Wait(10'000)) giveUp.Set();
        });
        // WaitForClient yields 0 once a client connects; a give-up yields a nonzero result, and
        // AcceptClient then returns false.
        const uint32_t result = instance_->WaitForClient(&giveUp);
        // Setting the signal here releases the timer at once, so the join does not wait the full
        // 10 seconds.
        giveUp.Set();
        timer.join();
        return result == 0;
    }
    // Frames whose reader went away are lost, as they would be on the service's pipe.
    void Write(const Frame& frame) {
        const auto header = ipc::EncodeFrameHeader(frame.header);
        // Header and payload go out as two writes, and the reader's readExactly joins them. If the
        // header write fails the reader is gone, so the payload is skipped.
        if (!instance_->Write(header, 2000, nullptr).Ok()) return;
        // An empty payload gets no second write: the frame is the header alone, and the reader's
        // readExactly of zero bytes succeeds without reading.
        if (!frame.payload.empty()) instance_->Write(frame.payload, 2000, nullptr);
    }
    // Ends the current client's connection so that the same instance can accept the reader when it
    // reconnects.
    void Disconnect() { instance_->Disconnect(0, nullptr); }

private:
    // A unique name per server keeps parallel tests from meeting on one pipe.
    const std::string name_ = platform::test::UniqueName("qvsky-event-channel");
    std::unique_ptr<platform::PipeServerInstance> instance_;
};

// A row of the frame table, checked by DeliversDropsOrEnds.
struct FrameCase {
    const char* name;
    std::vector<Frame> frames;              // written before a good frame whose message is "marker"
    std::vector<AgentEventKind> delivered;  // what reaches the callback before the marker
    bool connectionKept;                    // the marker arrives on the same connection
};

// Static so that the rows outlive the parameterised tests, which hold them by reference through
// GetParam.
const std::vector<FrameCase>& FrameCases() {
    // Rows with connectionKept false either fail the header check or carry ServiceStopping, so
    // ServeConnection returns. Rows with true fail only the event decoding, or decode with a kind
    // of their own, so the reader goes on to the marker. The padded message shows that events
    // arrive normalised.
    static const std::vector<FrameCase> cases = {
        {"ResponseKindEnds", {Spoilt([](ipc::FrameHeader& h) { h.kind = ipc::FrameKind::Response; })}, {}, false},
        {"MessageType13Ends",
         {Spoilt([](ipc::FrameHeader& h) { h.messageType = ipc::AgentMessageType::GetBlockHistory; })},
         {},
         false},
        {"RequestId1Ends", {Spoilt([](ipc::FrameHeader& h) { h.requestId = 1; })}, {}, false},
        {"Status1Ends", {Spoilt([](ipc::FrameHeader& h) { h.status = ipc::FrameStatus::NotSupported; })}, {}, false},
        {"BadMagicEnds", {Spoilt([](ipc::FrameHeader& h) { h.magic ^= 1; })}, {}, false},
        {"Payload65537EndsUnread", {Spoilt([](ipc::FrameHeader& h) { h.payloadLength = 65537; })}, {}, false},
        {"ServiceStoppingIsDeliveredThenEnds",
         {EventFrame(EventPayload(AgentEventKind::ServiceStopping))},
         {AgentEventKind::ServiceStopping},
         false},
        {"ConnectionBlockedWithoutNoticeIsDropped", {EventFrame(RawEvent(7, 0))}, {}, true},
        {"MaskBit0x40IsDropped", {EventFrame(RawEvent(0, 0x40))}, {}, true},
        {"TrailingByteIsDropped", {EventFrame(RawEvent(0, 0, {0}))}, {}, true},
        {"EmptyPayloadIsDropped", {EventFrame({})}, {}, true},
        {"Kind42IsStatusUpdated", {EventFrame(RawEvent(42, 0))}, {AgentEventKind::StatusUpdated}, true},
        {"ReservedKind2IsStatusUpdated", {EventFrame(RawEvent(2, 0))}, {AgentEventKind::StatusUpdated}, true},
        {"KnownKindsKeepTheirKind",
         {EventFrame(EventPayload(AgentEventKind::ProtectionUpdateFailed, "  sync failed "))},
         {AgentEventKind::ProtectionUpdateFailed},
         true},
    };
    return cases;
}

class EventFrameTableTest : public testing::TestWithParam<FrameCase> {};

TEST_P(EventFrameTableTest, DeliversDropsOrEnds) {
    const FrameCase& row = GetParam();
    RawEventServer server;
    EventRecorder recorder;
    AgentEventChannel channel(server.Name(), ConnectorToThisProcess());
    channel.Start(recorder.Callback());
    // Accepting right after Start catches the reader's first attempt, or one of its retries,
    // within the 10-second give-up.
    ASSERT_TRUE(server.AcceptClient());
    for (const Frame& frame : row.frames) server.Write(frame);
    // When the row ends the connection, the reader never reads this marker, and the marker is lost
    // with the disconnect.
    server.Write(EventFrame(EventPayload(AgentEventKind::ProtectionUpdateCompleted, "marker")));

    std::vector<AgentEventKind> expected = row.delivered;
    if (row.connectionKept) {
        expected.push_back(AgentEventKind::ProtectionUpdateCompleted);
        ASSERT_TRUE(recorder.WaitFor(expected.size()));
    } else {
        // The reader gives the connection up by itself, and comes back on a connection of its own.
        ASSERT_TRUE(WaitUntil([&] { return !channel.IsConnected(); }));
        // Disconnecting frees the instance for the reader, which comes back after
        // reconnectPauseMs; nothing is written on the new connection.
        server.Disconnect();
        ASSERT_TRUE(server.AcceptClient());
        // Only the ServiceStopping row expects an event here, and it was handed over before the
        // reader left, so this wait returns at once.
        if (!expected.empty()) {
            ASSERT_TRUE(recorder.WaitFor(expected.size()));
        }
    }
    std::vector<AgentEventKind> delivered;
    for (const AgentEvent& event : recorder.Events()) delivered.push_back(event.kind);
    EXPECT_EQ(delivered, expected);
    // The KnownKinds row sends "  sync failed ", so the check fails unless normalisation trimmed
    // the message.
    for (const AgentEvent& event : recorder.Events()) {
        EXPECT_EQ(event.message, qvsky::TrimAsciiWhitespace(event.message)) << "events arrive normalised";
    }
    channel.Stop();
}

// Each instance is named after its row, so a failure names the case that broke.
INSTANTIATE_TEST_SUITE_P(Table, EventFrameTableTest, testing::ValuesIn(FrameCases()),
                         [](const testing::TestParamInfo<FrameCase>& param) { return std::string(param.param.name); });

// Control and event pipe names share one unique stem, so parallel tests each get a fake of their
// own.
tools::FakeAgentPipes UniquePipes() {
    const std::string name = platform::test::UniqueName("qvsky-event-client");
    return {name + ".Control", name + ".Events"};
}

// Points the client at the fake's pipes, accepts only servers in this process, and supplies a
// fixed identity.
AgentClientSeams SeamsFor(const tools::FakeAgentPipes& pipes) {
    AgentClientSeams seams;
    seams.controlPipeName = pipes.control;
    seams.eventPipeName = pipes.events;
    seams.acceptedServer = &ThisProcess;
    seams.identityProvider = [] { return std::string("identity"); };
    return seams;
}

// A fake agent on pipe names of the test's own; each test opens it when its case needs the service.
class FakeAgentTest : public testing::Test {
protected:
    // pipes is declared before fake, so it is already built when fake is constructed from it.
    const tools::FakeAgentPipes pipes = UniquePipes();
    tools::FakeAgentService fake{tools::FakeAgentState{}, pipes};
};
class AgentEventChannelTest : public FakeAgentTest {};
class AgentClientEventsTest : public FakeAgentTest {};

TEST_F(AgentEventChannelTest, ConnectsWithin500MsOfTheServiceStarting) {
    std::atomic<int> attempts{0};
    AgentEventChannel channel(pipes.events, ConnectorToThisProcess(&attempts));
    EventRecorder recorder;
    channel.Start(recorder.Callback());
    // The channel has tried once and found no pipe: it is in its pause before the next attempt.
    ASSERT_TRUE(WaitUntil([&] { return attempts >= 1; }));
    // The event pipe does not exist yet, so no connection can be held.
    EXPECT_FALSE(channel.IsConnected());
    ASSERT_TRUE(fake.Open());
    const auto opened = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return channel.IsConnected(); }));
    // The absent pipe is retried every 500 ms; scheduling on a loaded machine gets some slack.
    EXPECT_LT(Clock::now() - opened, milliseconds(900));
    channel.Stop();
    EXPECT_FALSE(channel.IsConnected());
}

TEST_F(AgentEventChannelTest, StopDuringABlockedReadReturnsAtOnce) {
    ASSERT_TRUE(fake.Open());
    AgentEventChannel channel(pipes.events, ConnectorToThisProcess());
    EventRecorder recorder;
    channel.Start(recorder.Callback());
    // Both sides must agree: the channel holds a connection, and the fake has counted exactly one
    // subscriber on it.
    ASSERT_TRUE(WaitUntil([&] { return channel.IsConnected() && fake.SubscriberCount() == 1; }));
    // The reader has handed an event over and gone back into its read.
    ASSERT_TRUE(fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{})));
    ASSERT_TRUE(recorder.WaitFor(1));
    const auto stopping = Clock::now();
    channel.Stop();
    EXPECT_LT(Clock::now() - stopping, milliseconds(1000));
    EXPECT_FALSE(channel.IsConnected());
}

// The second Start finds run_ already set and returns, so the second callback is dropped and no
// second reader starts.
TEST_F(AgentEventChannelTest, TwoStartsRunOneReaderWithTheFirstCallback) {
    ASSERT_TRUE(fake.Open());
    AgentEventChannel channel(pipes.events, ConnectorToThisProcess());
    EventRecorder first;
    EventRecorder second;
    channel.Start(first.Callback());
    channel.Start(second.Callback());
    ASSERT_TRUE(WaitUntil([&] { return fake.SubscriberCount() == 1; }));
    ASSERT_TRUE(fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{})));
    ASSERT_TRUE(first.WaitFor(1));
    // Gives a second reader, if one had started, time to connect before the count is checked.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(fake.SubscriberCount(), 1u) << "one reader, one connection";
    EXPECT_TRUE(second.Events().empty());
}

// thrown is touched only on the reader thread, which calls the callback once per event, in order.
TEST_F(AgentEventChannelTest, ASubscriberThatThrowsLosesThatEventOnly) {
    ASSERT_TRUE(fake.Open());
    AgentEventChannel channel(pipes.events, ConnectorToThisProcess());
    EventRecorder recorder;
    bool thrown = false;
    channel.Start([&](const AgentEvent& event) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("subscriber failed");
        }
        recorder(event);
    });
    ASSERT_TRUE(WaitUntil([&] { return fake.SubscriberCount() == 1; }));
    ASSERT_TRUE(fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{})));
    ASSERT_TRUE(fake.Publish(MakeStatusEvent(AgentEventKind::ProtectionStateChanged, AgentStatus{})));
    ASSERT_TRUE(recorder.WaitFor(1));
    // The StatusUpdated event was lost to the throw; the exception was caught inside
    // ServeConnection, so the connection stays and the next event arrives.
    EXPECT_EQ(recorder.Events()[0].kind, AgentEventKind::ProtectionStateChanged);
    EXPECT_TRUE(channel.IsConnected());
}

TEST_F(AgentClientEventsTest, TwoSubscriptionsShareOneChannelAndStopItWhenBothLeave) {
    ASSERT_TRUE(fake.Open());
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes));
    EventRecorder first;
    EventRecorder second;
    EXPECT_EQ(client.SubscribeEvents(first.Callback()), 1u);
    EXPECT_EQ(client.SubscribeEvents(second.Callback()), 2u);
    // Two subscriptions, yet the fake sees one subscriber: the client runs a single channel for
    // both.
    ASSERT_TRUE(WaitUntil([&] { return client.IsEventChannelConnected() && fake.SubscriberCount() == 1; }));

    BlockedConnectionRecord block;
    block.address = " 203.0.113.9 ";
    block.blockType = "IP";
    ASSERT_TRUE(fake.PublishBlock(block));
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(first.Events()[0].blockNotice->address, "203.0.113.9");
    EXPECT_EQ(fake.SubscriberCount(), 1u);

    // An unknown token changes nothing: the channel keeps running.
    client.UnsubscribeEvents(99);  // never handed out
    EXPECT_TRUE(client.IsEventChannelConnected());
    client.UnsubscribeEvents(1);
    EXPECT_TRUE(client.IsEventChannelConnected());
    // The last unsubscribe stops the channel, and IsConnected is false at once because Stop has
    // already cleared run_.
    client.UnsubscribeEvents(2);
    EXPECT_FALSE(client.IsEventChannelConnected());
    // The reader has closed its connection: the next event finds nobody to take it.
    EXPECT_TRUE(WaitUntil([&] { return !fake.Publish(AgentEvent{}); }));
}

TEST_F(AgentClientEventsTest, ServiceStoppingReachesEverySubscriberBeforeTheConnectionCloses) {
    ASSERT_TRUE(fake.Open());
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes));
    EventRecorder first;
    EventRecorder second;
    bool connectedDuringDelivery = false;
    client.SubscribeEvents(first.Callback());
    client.SubscribeEvents([&](const AgentEvent& event) {
        // The callback runs before ServeConnection returns on ServiceStopping, so connected is
        // still true while subscribers are called.
        connectedDuringDelivery = client.IsEventChannelConnected();
        second(event);
    });
    ASSERT_TRUE(WaitUntil([&] { return fake.SubscriberCount() == 1; }));
    fake.StopService();
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(first.Events()[0].kind, AgentEventKind::ServiceStopping);
    EXPECT_EQ(second.Events()[0].kind, AgentEventKind::ServiceStopping);
    EXPECT_TRUE(connectedDuringDelivery);
    EXPECT_TRUE(WaitUntil([&] { return !client.IsEventChannelConnected(); }));
}

TEST_F(AgentClientEventsTest, UnsubscribingFromInsideTheCallbackReturnsWithoutJoining) {
    ASSERT_TRUE(fake.Open());
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes));
    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
    uint64_t token = 0;
    // token is set before any event is published, so the callback reads the real token by
    // reference.
    token = client.SubscribeEvents([&](const AgentEvent&) {
        client.UnsubscribeEvents(token);  // stops the channel on its own reader
        const std::lock_guard lock(mutex);
        returned = true;
        done.notify_all();
    });
    ASSERT_TRUE(WaitUntil([&] { return fake.SubscriberCount() == 1; }));
    ASSERT_TRUE(fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{})));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, kPatience, [&] { return returned; }));
    }
    // The channel's state was cleared by the Stop made on the reader, even though that reader was
    // detached rather than joined.
    EXPECT_FALSE(client.IsEventChannelConnected());
    // The detached reader ends and closes its connection by itself.
    EXPECT_TRUE(
        WaitUntil([&] { return !fake.Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, AgentStatus{})); }));
}

}  // namespace
}  // namespace qvsky::agent_contract
