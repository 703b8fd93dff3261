// The event pipe's server: every connected desktop program (the newest one of each user session) is
// a subscriber and gets every event as one frame. A subscriber whose write fails or takes longer
// than its time-out is dropped, so a client that stops reading holds no publisher for long.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/pipe_names.h"
#include "contract/records.h"
#include "platform/pipe/pipe.h"
#include "service/common/service_log.h"

namespace qvsky::service {

struct EventPipeSettings {
    std::string pipeName = agent_contract::kEventPipeName;
    uint32_t writeTimeoutMs = 2000;         // for a whole frame to one subscriber
    uint32_t subscriberWaitMs = 250;        // longest wait of a publisher for the first subscriber
    uint32_t noWaitWriteTimeoutMs = 20;     // a publisher that must not wait gives a write this long
};

class AgentEventPipeServer {
public:
    explicit AgentEventPipeServer(LogCallback log, EventPipeSettings settings = {},
                                  platform::IPipePeerIdentity& identity = platform::SystemPipePeerIdentity());
    ~AgentEventPipeServer();
    AgentEventPipeServer(const AgentEventPipeServer&) = delete;
    AgentEventPipeServer& operator=(const AgentEventPipeServer&) = delete;

    // False when the pipe's first instance cannot be created (its name is taken). A failure to start
    // the thread throws.
    bool Start();
    void Stop();

    // True when at least one subscriber got the frame. With waitForSubscriber false (the log's
    // events) nothing waits: not for a subscriber, not for another publisher's write, and a write
    // only briefly.
    bool Publish(const agent_contract::AgentEvent& event, bool waitForSubscriber);

    // How many desktops are subscribed now: for health reports and tests.
    size_t SubscriberCount();

private:
    struct Subscriber {
        std::unique_ptr<platform::PipeServerInstance> pipe;
        uint32_t session = 0;
        std::mutex writeMutex;  // keeps a frame's two messages together; guards pipe and dropped
        bool dropped = false;
    };
    using SubscriberPtr = std::shared_ptr<Subscriber>;

    void AcceptSubscribers(std::unique_ptr<platform::PipeServerInstance> listening);
    void Install(std::unique_ptr<platform::PipeServerInstance> pipe);
    static void Close(Subscriber& subscriber);
    void Drop(const SubscriberPtr& subscriber);
    bool WriteFrame(Subscriber& subscriber, std::span<const uint8_t> header, std::span<const uint8_t> payload,
                    uint32_t timeoutMs);

    const LogCallback log_;
    const EventPipeSettings settings_;
    platform::IPipePeerIdentity& identity_;
    platform::PipeStopSignal stop_;
    std::mutex lifecycleMutex_;  // serialises Start and Stop
    std::thread acceptThread_;
    // Lock order: a subscriber's write mutex before subscriberMutex_, never the other way round.
    std::mutex subscriberMutex_;  // guards running_ and subscribers_
    std::condition_variable subscriberConnected_;
    bool running_ = false;
    std::vector<SubscriberPtr> subscribers_;
};

}  // namespace qvsky::service
