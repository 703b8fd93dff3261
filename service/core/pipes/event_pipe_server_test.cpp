// The event pipe over real pipes: every subscriber gets every event, a slow reader keeps its
// subscription while log lines give way, a subscriber that stops reading is dropped while the others
// go on, a session's newest desktop replaces its older one, Stop lets the queues drain, and the waits
// of publishers end with Stop.
#include "service/core/pipes/event_pipe_server.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "contract/event_builders.h"
#include "contract/frame.h"
#include "contract/record_decoders.h"
#include "platform/pipe/pipe_fake.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

using namespace agent_contract;
namespace ipc = windows_ipc;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPatienceMs = 10'000;

AgentEvent StatusEvent(const std::string& text) {
    AgentStatus status;
    status.statusText = text;
    return MakeStatusEvent(AgentEventKind::StatusUpdated, status);
}

// Reads one event frame; nothing when the pipe fails or the frame is not an event.
std::optional<AgentEvent> ReadEvent(platform::PipeConnection& pipe, uint32_t timeoutMs = kPatienceMs) {
    std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
    ipc::FrameHeader header;
    const platform::PipeIoResult got = pipe.Read(headerBytes, timeoutMs, nullptr);
    if (!got.Ok() || got.bytes != headerBytes.size() || !DecodeFrameHeader(headerBytes, header)) return std::nullopt;
    if (header.kind != ipc::FrameKind::Event || header.messageType != ipc::AgentMessageType::EventNotification) {
        return std::nullopt;
    }
    std::vector<uint8_t> payload(header.payloadLength);
    if (!payload.empty() && !pipe.Read(payload, timeoutMs, nullptr).Ok()) return std::nullopt;
    AgentEvent event;
    if (payload.empty()) {
        event.kind = AgentEventKind::ServiceStopping;
        return event;
    }
    if (!DecodeAgentEvent(payload, event)) return std::nullopt;
    return event;
}

class EventPipeServerTest : public testing::Test {
protected:
    void StartServer(EventPipeSettings settings = {}) {
        settings.pipeName = name_;
        server_ = std::make_unique<AgentEventPipeServer>(nullptr, settings, identity_);
        ASSERT_TRUE(server_->Start());
    }

    // Connects a reader and waits until the server counts it.
    std::unique_ptr<platform::PipeConnection> Subscribe(size_t expectedCount) {
        uint32_t error = 0;
        auto pipe = platform::ConnectToPipe(name_, platform::PipeDirection::Outbound, kPatienceMs, error);
        EXPECT_TRUE(pipe) << error;
        const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (server_->SubscriberCount() != expectedCount && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(server_->SubscriberCount(), expectedCount);
        return pipe;
    }

    const std::string name_ = platform::test::UniqueName("qvsky-events");
    platform::FakePipePeerIdentity identity_;
    std::unique_ptr<AgentEventPipeServer> server_;
};

TEST_F(EventPipeServerTest, EverySubscriberGetsEveryEvent) {
    StartServer();
    const auto first = Subscribe(1);
    const auto second = Subscribe(2);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(server_->Publish(StatusEvent("one"), true));
    EXPECT_TRUE(server_->Publish(MakeServiceStoppingEvent(), false));
    for (auto* pipe : {first.get(), second.get()}) {
        const auto event = ReadEvent(*pipe);
        ASSERT_TRUE(event && event->status);
        EXPECT_EQ(event->status->statusText, "one");
        const auto stopping = ReadEvent(*pipe);
        ASSERT_TRUE(stopping);
        EXPECT_EQ(stopping->kind, AgentEventKind::ServiceStopping);
    }
}

AgentEvent LogLineEvent(int number) {
    LogEntry entry;
    entry.category = "Debug";
    entry.message = "line " + std::to_string(number) + " " + std::string(1000, 'l');
    return MakeLogEntryAddedEvent(entry);
}

// A desktop that takes 100 ms per frame through a burst of log lines: the publishers never wait for
// it, it keeps its subscription, and every event other than a log line reaches it; log lines give
// way when its queue is full.
TEST_F(EventPipeServerTest, ASlowReaderKeepsItsSubscriptionAndGetsEveryEventButLogLines) {
    StartServer({.queueFrames = 8});
    const auto pipe = Subscribe(1);
    ASSERT_TRUE(pipe);
    std::vector<std::string> statuses;
    int frames = 0;
    std::thread reading([&] {
        while (statuses.size() < 6) {
            if (frames++ < 10) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto event = ReadEvent(*pipe);
            if (!event) return;
            if (event->status && event->kind == AgentEventKind::StatusUpdated) {
                statuses.push_back(event->status->statusText);
            }
        }
    });
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(i);
        if (i % 200 == 0) {
            sent.push_back("status " + std::to_string(i));
            ASSERT_TRUE(server_->Publish(StatusEvent(sent.back()), true));
        }
        ASSERT_TRUE(server_->Publish(LogLineEvent(i), false));
    }
    sent.push_back("last");
    ASSERT_TRUE(server_->Publish(StatusEvent("last"), true));
    reading.join();
    EXPECT_EQ(statuses, sent);
    EXPECT_EQ(server_->SubscriberCount(), 1u);
}

// A queue that fills with frames that may not be lost drops its subscriber; the others go on.
TEST_F(EventPipeServerTest, AQueueFullOfEventsThatMustNotBeLostDropsItsSubscriber) {
    StartServer({.queueFrames = 4});
    const auto stalled = Subscribe(1);
    ASSERT_TRUE(stalled);
    const std::string big(3000, 'x');
    int published = 0;
    while (published < 1000 && server_->Publish(StatusEvent(big), false)) ++published;
    EXPECT_LT(published, 1000);
    EXPECT_EQ(server_->SubscriberCount(), 0u);
}

// A desktop that stops reading is dropped once a write has stalled past its time-out, while another
// keeps receiving every event.
TEST_F(EventPipeServerTest, ASubscriberThatStopsReadingIsDroppedAndTheOthersGoOn) {
    StartServer({.writeTimeoutMs = 100});
    const auto stalled = Subscribe(1);
    const auto reader = Subscribe(2);
    ASSERT_TRUE(stalled && reader);
    const std::string big(3000, 'x');
    int received = 0;
    std::thread reading([&] {
        while (ReadEvent(*reader, 2000)) ++received;
    });
    int published = 0;
    for (; published < 100; ++published) ASSERT_TRUE(server_->Publish(StatusEvent(big), true));
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (server_->SubscriberCount() != 1 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_->SubscriberCount(), 1u) << "the stalled subscriber was never dropped";
    for (int i = 0; i < 5; ++i, ++published) EXPECT_TRUE(server_->Publish(StatusEvent(big), true));
    server_->Stop();
    reading.join();
    EXPECT_EQ(received, published);
    // The stalled one finds what fitted in its pipe, then the end.
    int buffered = 0;
    while (ReadEvent(*stalled, 2000)) ++buffered;
    EXPECT_LT(buffered, published);
}

// The last event before a stop reaches a desktop that reads it only after Stop was called.
TEST_F(EventPipeServerTest, StopLetsTheQueuesDrainSoTheStoppingEventArrives) {
    StartServer({.queueFrames = 64});
    const auto pipe = Subscribe(1);
    ASSERT_TRUE(pipe);
    const std::string big(3000, 'x');
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(server_->Publish(StatusEvent(big), true));
    ASSERT_TRUE(server_->Publish(MakeServiceStoppingEvent(), true));
    std::thread reading([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int statuses = 0;
        std::optional<AgentEvent> event;
        while ((event = ReadEvent(*pipe, 5000)) && event->kind != AgentEventKind::ServiceStopping) ++statuses;
        EXPECT_EQ(statuses, 40);
        EXPECT_TRUE(event) << "the stopping event never came";
    });
    server_->Stop();
    reading.join();
}

TEST_F(EventPipeServerTest, TheNewestDesktopOfASessionReplacesTheOlder) {
    identity_.sameSession = true;
    StartServer();
    const auto older = Subscribe(1);
    uint32_t error = 0;
    const auto newer = platform::ConnectToPipe(name_, platform::PipeDirection::Outbound, kPatienceMs, error);
    ASSERT_TRUE(older && newer);
    // The older one is closed when the newer one is installed; until then events may reach either.
    EXPECT_FALSE(ReadEvent(*older)) << "the replaced subscriber's pipe ends";
    EXPECT_TRUE(server_->Publish(StatusEvent("to the newer"), true));
    const auto event = ReadEvent(*newer);
    ASSERT_TRUE(event && event->status);
    EXPECT_EQ(event->status->statusText, "to the newer");
    EXPECT_EQ(server_->SubscriberCount(), 1u);
}

TEST_F(EventPipeServerTest, ASubscriberThatClosedIsDroppedByItsWriter) {
    StartServer({.subscriberWaitMs = 20});
    auto pipe = Subscribe(1);
    ASSERT_TRUE(pipe);
    pipe.reset();
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (server_->SubscriberCount() != 0 && Clock::now() < until) {
        server_->Publish(StatusEvent("gone"), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(server_->SubscriberCount(), 0u);
    EXPECT_FALSE(server_->Publish(StatusEvent("nobody"), true));
    const auto next = Subscribe(1);
    ASSERT_TRUE(next);
    EXPECT_TRUE(server_->Publish(StatusEvent("next"), true));
    const auto event = ReadEvent(*next);
    ASSERT_TRUE(event && event->status);
    EXPECT_EQ(event->status->statusText, "next");
}

TEST_F(EventPipeServerTest, WithoutASubscriberAPublishFailsAfterItsWait) {
    StartServer({.subscriberWaitMs = 100});
    EXPECT_FALSE(server_->Publish(StatusEvent("nobody"), false));
    EXPECT_FALSE(server_->Publish(StatusEvent("nobody"), true));
    std::thread late([&] {
        uint32_t error = 0;
        const auto pipe = platform::ConnectToPipe(name_, platform::PipeDirection::Outbound, kPatienceMs, error);
        ASSERT_TRUE(pipe);
        EXPECT_TRUE(ReadEvent(*pipe));
    });
    bool delivered = false;
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!delivered && Clock::now() < until) delivered = server_->Publish(StatusEvent("late"), true);
    EXPECT_TRUE(delivered) << "a subscriber that comes during the wait gets the event";
    late.join();
}

TEST_F(EventPipeServerTest, StopReleasesAWaitingPublisherAtOnce) {
    StartServer({.subscriberWaitMs = 60'000});
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server_->Stop();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(server_->Publish(StatusEvent("never"), true));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    stopper.join();
}

TEST_F(EventPipeServerTest, EventsThatDoNotEncodeAreNotSent) {
    StartServer();
    const auto pipe = Subscribe(1);
    ASSERT_TRUE(pipe);
    AgentEvent blockedWithoutNotice;
    blockedWithoutNotice.kind = AgentEventKind::ConnectionBlocked;
    EXPECT_FALSE(server_->Publish(blockedWithoutNotice, true));
    EXPECT_FALSE(ReadEvent(*pipe, 50));
}

}  // namespace
}  // namespace qvsky::service
