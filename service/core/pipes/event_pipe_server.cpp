/*
 * Streams agent events to connected clients over an outbound pipe, with one frame queue and writer
 * thread per subscriber. Start makes the first pipe instance and an accept thread that installs
 * each client, keeping at most one subscriber per session. Publish encodes an event once and
 * queues the shared frame on every subscriber. A subscriber that fails a write, overruns or is
 * replaced moves to retired_, its writer is ended, and JoinRetired joins it later. Locks go
 * lifecycleMutex_ before subscriberMutex_, and a subscriber's own mutex is never held while
 * subscriberMutex_ is taken.
 */
#include "service/core/pipes/event_pipe_server.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "contract/frame.h"
#include "contract/payload_limits.h"
#include "contract/record_encoders.h"
#include "service/core/pipes/pipe_accept.h"
#include "service/core/pipes/pipe_transfer.h"

namespace qvsky::service {
namespace {

namespace ipc = agent_contract::windows_ipc;

constexpr PipeAcceptRetry kAcceptRetry{.afterCreateFailureMs = 500, .afterConnectFailureMs = 200};
// Clients whose session cannot be learnt share one slot, so they cannot pile up.
constexpr uint32_t kUnknownSession = 0xFFFFFFFF;

// Only the instance made in Start passes first as true; AcceptSubscribers makes every later one
// with false.
platform::PipeServerSettings InstanceSettings(const std::string& name, bool first) {
    return {name, platform::PipeDirection::Outbound, first, static_cast<uint32_t>(agent_contract::kMaxPayloadSize)};
}

// This is the one event whose empty encoding is still sent, as a frame with a zero-length payload.
bool IsBareServiceStopping(const agent_contract::AgentEvent& event) {
    return event.kind == agent_contract::AgentEventKind::ServiceStopping && !event.blockNotice && event.message.empty();
}

}  // namespace

AgentEventPipeServer::AgentEventPipeServer(LogCallback log, EventPipeSettings settings,
                                           platform::IPipePeerIdentity& identity)
    : log_(std::move(log)), settings_(std::move(settings)), identity_(identity) {}

AgentEventPipeServer::~AgentEventPipeServer() { Stop(); }

// Returns true if already running. Returns false, with nothing started, if the first pipe instance
// cannot be made.
bool AgentEventPipeServer::Start() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    {
        const std::lock_guard lock(subscriberMutex_);
        if (running_) return true;
    }
    uint32_t error = 0;
    auto first = platform::CreatePipeInstance(InstanceSettings(settings_.pipeName, true), error);
    if (!first) return false;
    // This is cleared before the thread starts, since an earlier Stop left it set.
    stop_.Reset();
    {
        const std::lock_guard lock(subscriberMutex_);
        running_ = true;
    }
    // If the thread cannot be created, running_ is put back so a later Start tries again, and the
    // exception reaches the caller.
    try {
        acceptThread_ = std::thread(&AgentEventPipeServer::AcceptSubscribers, this, std::move(first));
    } catch (...) {
        const std::lock_guard lock(subscriberMutex_);
        running_ = false;
        throw;
    }
    return true;
}

void AgentEventPipeServer::Stop() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    {
        const std::lock_guard lock(subscriberMutex_);
        if (!running_) return;
        running_ = false;
    }
    // Publishers waiting for a subscriber and the accept thread watch these; the writers do not,
    // so that what is queued (the stopping event) still goes out.
    subscriberConnected_.notify_all();
    stop_.Set();
    // The accept thread is joined before the list is taken below. An Install racing with this sees
    // running_ false and closes its own client.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<SubscriberPtr> subscribers;
    {
        const std::lock_guard lock(subscriberMutex_);
        subscribers.swap(subscribers_);
    }
    for (const SubscriberPtr& subscriber : subscribers) {
        {
            const std::lock_guard lock(subscriber->mutex);
            // Draining lets the writer finish its queue, while Enqueue now refuses new frames.
            subscriber->draining = true;
        }
        subscriber->changed.notify_all();
    }
    // One deadline for all: the queues drain side by side.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.stopDrainMs);
    // Each wait ends when that writer sets ended or at the shared deadline. With stopDrainMs 500,
    // this loop takes about 500 ms at most, however many subscribers there are.
    for (const SubscriberPtr& subscriber : subscribers) {
        std::unique_lock lock(subscriber->mutex);
        subscriber->changed.wait_until(lock, deadline, [&] { return subscriber->ended; });
    }
    // Writers still running past the deadline get their queue cleared and abort set before being
    // joined.
    for (const SubscriberPtr& subscriber : subscribers) {
        EndWriter(*subscriber);
        if (subscriber->writer.joinable()) subscriber->writer.join();
    }
    // Subscribers replaced or dropped before Stop are joined as well.
    JoinRetired();
}

void AgentEventPipeServer::AcceptSubscribers(std::unique_ptr<platform::PipeServerInstance> listening) {
    const platform::PipeServerSettings settings = InstanceSettings(settings_.pipeName, false);
    while (WaitForPipeClient(listening, settings, kAcceptRetry, stop_)) {
        std::unique_ptr<platform::PipeServerInstance> connected = std::move(listening);
        // The next instance is made while the connected one still exists, so the name never lapses.
        uint32_t error = 0;
        // error is not read here, and a null result is passed on to the next WaitForPipeClient
        // call.
        listening = platform::CreatePipeInstance(settings, error);
        Install(std::move(connected));
        // This reaps writers replaced by this install or dropped since, joining them outside
        // subscriberMutex_.
        JoinRetired();
    }
}

void AgentEventPipeServer::Install(std::unique_ptr<platform::PipeServerInstance> pipe) {
    auto subscriber = std::make_shared<Subscriber>();
    // All clients with no known session share kUnknownSession, so each replaces the one before.
    subscriber->session = identity_.SessionId(*pipe).value_or(kUnknownSession);
    subscriber->pipe = std::move(pipe);
    // The writer starts before the subscriber is listed and only waits until a frame, dropped or
    // draining arrives. None can arrive before the listing below.
    try {
        subscriber->writer = std::thread(&AgentEventPipeServer::WriteQueued, this, subscriber.get());
    } catch (const std::system_error&) {
        return;  // no thread to serve it: the client is closed and reconnects
    }
    SubscriberPtr replaced;
    {
        const std::lock_guard lock(subscriberMutex_);
        if (running_) {
            // The newest desktop of a session takes over from an earlier one (a reconnect), never
            // from another session's.
            const auto same = std::find_if(subscribers_.begin(), subscribers_.end(),
                                           [&](const SubscriberPtr& s) { return s->session == subscriber->session; });
            if (same != subscribers_.end()) {
                // The old subscriber is swapped out in place, retired below, and its writer is
                // ended after the lock is released.
                replaced = std::exchange(*same, subscriber);
            } else {
                subscribers_.push_back(subscriber);
            }
        } else {
            replaced = subscriber;  // stopping: the new client is closed at once
        }
        if (replaced) retired_.push_back(replaced);
    }
    subscriberConnected_.notify_all();
    // The replaced writer's thread is joined later by JoinRetired, on the accept thread or in
    // Stop.
    if (replaced) EndWriter(*replaced);
}

void AgentEventPipeServer::WriteQueued(Subscriber* subscriber) {
    for (;;) {
        Frame frame;
        {
            std::unique_lock lock(subscriber->mutex);
            subscriber->changed.wait(
                lock, [&] { return subscriber->dropped || subscriber->draining || !subscriber->queue.empty(); });
            // Draining with an empty queue ends the writer, while draining with frames left keeps
            // writing them. dropped ends it even with frames left.
            if (subscriber->dropped || subscriber->queue.empty()) break;
            frame = std::move(subscriber->queue.front());
            subscriber->queue.pop_front();
        }
        // Header and payload share one writeTimeoutMs budget.
        const PipeDeadline deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
        if (!WritePipeBytes(*subscriber->pipe, *frame.header, deadline, &subscriber->abort) ||
            !WritePipeBytes(*subscriber->pipe, *frame.payload, deadline, &subscriber->abort)) {
            // A frame cut short would garble the stream: the subscriber goes and reconnects.
            Drop(*subscriber);
            // Drop ran on this writer's own thread, so the subscriber now sits in retired_ and its
            // join is left to another thread.
            break;
        }
    }
    // Closed, not disconnected: frames written before still reach the client (the last event at Stop).
    subscriber->pipe.reset();
    {
        const std::lock_guard lock(subscriber->mutex);
        // Stop's wait_until predicate reads ended, so it is set under the mutex before the notify.
        subscriber->ended = true;
    }
    subscriber->changed.notify_all();
}

bool AgentEventPipeServer::Enqueue(const SubscriberPtr& subscriber, const Frame& frame) {
    bool overrun = false;
    {
        const std::lock_guard lock(subscriber->mutex);
        if (subscriber->dropped || subscriber->draining) return false;
        std::deque<Frame>& queue = subscriber->queue;
        // A queueFrames of 0 still allows one frame. When the queue is full, the oldest log-entry
        // frame makes room: with capacity 2 holding [log, state], a new state frame gives [state,
        // state].
        if (queue.size() >= std::max<size_t>(settings_.queueFrames, 1)) {
            const auto oldestLogLine =
                std::find_if(queue.begin(), queue.end(), [](const Frame& queued) { return queued.mayBeDropped; });
            if (oldestLogLine == queue.end()) {
                overrun = true;
            } else {
                queue.erase(oldestLogLine);
            }
        }
        if (!overrun) queue.push_back(frame);
    }
    // Drop takes subscriberMutex_, so it runs only after the subscriber's mutex is released.
    if (overrun) {
        // Every queued frame matters and none went out in time: the desktop reconnects and reads
        // the state afresh.
        Drop(*subscriber);
        return false;
    }
    subscriber->changed.notify_all();
    return true;
}

// Setting dropped and clearing the queue stops the writer at its next check, and abort interrupts
// a write in progress. The subscriber stays in whatever list holds it.
void AgentEventPipeServer::EndWriter(Subscriber& subscriber) {
    {
        const std::lock_guard lock(subscriber.mutex);
        subscriber.dropped = true;
        subscriber.queue.clear();
    }
    subscriber.changed.notify_all();
    subscriber.abort.Set();
}

// The subscriber may already be off the list, for example after Stop took it or Install replaced
// it, and then only its writer is ended. A found one goes to retired_ because the caller may be
// that very writer, which cannot join itself.
void AgentEventPipeServer::Drop(Subscriber& subscriber) {
    {
        const std::lock_guard lock(subscriberMutex_);
        const auto found = std::find_if(subscribers_.begin(), subscribers_.end(),
                                        [&](const SubscriberPtr& s) { return s.get() == &subscriber; });
        if (found != subscribers_.end()) {
            retired_.push_back(std::move(*found));
            subscribers_.erase(found);
        }
    }
    EndWriter(subscriber);
}

// The list is swapped out under the lock and joined outside it, because a writer being joined may
// call Drop, which takes subscriberMutex_.
void AgentEventPipeServer::JoinRetired() {
    std::vector<SubscriberPtr> retired;
    {
        const std::lock_guard lock(subscriberMutex_);
        retired.swap(retired_);
    }
    for (const SubscriberPtr& subscriber : retired) {
        if (subscriber->writer.joinable()) subscriber->writer.join();
    }
}

size_t AgentEventPipeServer::SubscriberCount() {
    const std::lock_guard lock(subscriberMutex_);
    return subscribers_.size();
}

bool AgentEventPipeServer::Publish(const agent_contract::AgentEvent& event, bool waitForSubscriber) {
    std::vector<uint8_t> payload = agent_contract::EncodeAgentEvent(event);
    // Any other event that encodes to nothing is not sent, and false is returned.
    if (payload.empty() && !IsBareServiceStopping(event)) return false;
    ipc::FrameHeader header;
    header.kind = ipc::FrameKind::Event;
    header.messageType = ipc::AgentMessageType::EventNotification;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    const auto headerBytes = ipc::EncodeFrameHeader(header);
    // Header and payload are shared read-only by all queues, so one encoding serves every
    // subscriber. Only log entries are marked as droppable.
    const Frame frame{std::make_shared<const std::vector<uint8_t>>(headerBytes.begin(), headerBytes.end()),
                      std::make_shared<const std::vector<uint8_t>>(std::move(payload)),
                      event.kind == agent_contract::AgentEventKind::LogEntryAdded};

    std::vector<SubscriberPtr> subscribers;
    {
        std::unique_lock lock(subscriberMutex_);
        // Waits up to subscriberWaitMs for a first subscriber. Stop's notify ends the wait early,
        // and false is then returned.
        if (waitForSubscriber && subscribers_.empty()) {
            subscriberConnected_.wait_for(lock, std::chrono::milliseconds(settings_.subscriberWaitMs),
                                          [this] { return !subscribers_.empty() || !running_; });
        }
        if (!running_) return false;
        // The list is copied so Enqueue runs without subscriberMutex_, which Drop would need.
        subscribers = subscribers_;
    }
    bool queued = false;
    // Enqueue sits left of the ||, so every subscriber is offered the frame even after one
    // accepted it. The result is true if at least one queued it.
    for (const SubscriberPtr& subscriber : subscribers) queued = Enqueue(subscriber, frame) || queued;
    return queued;
}

}  // namespace qvsky::service
