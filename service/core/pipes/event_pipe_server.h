// The event pipe's server: every connected desktop program (the newest one of each user session) is
// a subscriber and gets every event as one frame. Each subscriber has a bounded queue of frames that
// its own writer thread sends, so a publisher never waits for a slow subscriber. A subscriber whose
// write fails or takes longer than its time-out is dropped; when its queue is full, its oldest
// log-line frames give way first, and a queue full of frames that must not be lost drops the
// subscriber instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
    uint32_t writeTimeoutMs = 2000;   // for a whole frame to one subscriber
    uint32_t subscriberWaitMs = 250;  // longest wait of a publisher for the first subscriber
    size_t queueFrames = 256;         // frames waiting for one subscriber's writer
    uint32_t stopDrainMs = 2000;      // how long Stop lets the queues drain (the last event at a stop)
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
    // Gives every queue up to stopDrainMs to be written, then closes every subscriber.
    void Stop();

    // True when the frame was queued for at least one live subscriber. With waitForSubscriber true
    // it waits up to subscriberWaitMs for the first one; it never waits for a write.
    bool Publish(const agent_contract::AgentEvent& event, bool waitForSubscriber);

    // How many desktops are subscribed now: for health reports and tests.
    size_t SubscriberCount();

private:
    struct Frame {
        std::shared_ptr<const std::vector<uint8_t>> header;
        std::shared_ptr<const std::vector<uint8_t>> payload;
        bool mayBeDropped = false;  // a log line: newer lines and other events matter more
    };

    struct Subscriber {
        std::unique_ptr<platform::PipeServerInstance> pipe;
        uint32_t session = 0;
        std::thread writer;
        platform::PipeStopSignal abort;  // ends the writer's wait and its write at once
        std::mutex mutex;                // guards the members below
        std::condition_variable changed;
        std::deque<Frame> queue;
        bool draining = false;  // Stop: write what is queued, then end
        bool ended = false;     // the writer left its loop
        bool dropped = false;   // takes no more frames
    };
    using SubscriberPtr = std::shared_ptr<Subscriber>;

    void AcceptSubscribers(std::unique_ptr<platform::PipeServerInstance> listening);
    void Install(std::unique_ptr<platform::PipeServerInstance> pipe);
    // The writer thread of one subscriber: sends its queue frame by frame until it is dropped, or
    // until Stop finds its queue empty.
    void WriteQueued(Subscriber* subscriber);
    bool Enqueue(const SubscriberPtr& subscriber, const Frame& frame);
    static void EndWriter(Subscriber& subscriber);
    // Takes the subscriber out of the list and ends its writer; the thread is joined later by
    // JoinRetired on the accept thread or by Stop, never by itself.
    void Drop(Subscriber& subscriber);
    void JoinRetired();

    const LogCallback log_;
    const EventPipeSettings settings_;
    platform::IPipePeerIdentity& identity_;
    platform::PipeStopSignal stop_;
    std::mutex lifecycleMutex_;  // serialises Start and Stop
    std::thread acceptThread_;
    // Lock order: subscriberMutex_ before a subscriber's own mutex.
    std::mutex subscriberMutex_;  // guards running_, subscribers_ and retired_
    std::condition_variable subscriberConnected_;
    bool running_ = false;
    std::vector<SubscriberPtr> subscribers_;
    std::vector<SubscriberPtr> retired_;  // dropped or replaced; their writers end and wait to be joined
};

}  // namespace qvsky::service
