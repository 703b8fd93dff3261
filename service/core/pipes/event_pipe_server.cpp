#include "service/core/pipes/event_pipe_server.h"

#include <algorithm>
#include <chrono>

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

platform::PipeServerSettings InstanceSettings(const std::string& name, bool first) {
    return {name, platform::PipeDirection::Outbound, first, static_cast<uint32_t>(agent_contract::kMaxPayloadSize)};
}

bool IsBareServiceStopping(const agent_contract::AgentEvent& event) {
    return event.kind == agent_contract::AgentEventKind::ServiceStopping && !event.blockNotice &&
           event.message.empty();
}

}  // namespace

AgentEventPipeServer::AgentEventPipeServer(LogCallback log, EventPipeSettings settings,
                                           platform::IPipePeerIdentity& identity)
    : log_(std::move(log)), settings_(std::move(settings)), identity_(identity) {}

AgentEventPipeServer::~AgentEventPipeServer() { Stop(); }

bool AgentEventPipeServer::Start() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    {
        const std::lock_guard lock(subscriberMutex_);
        if (running_) return true;
    }
    uint32_t error = 0;
    auto first = platform::CreatePipeInstance(InstanceSettings(settings_.pipeName, true), error);
    if (!first) return false;
    stop_.Reset();
    {
        const std::lock_guard lock(subscriberMutex_);
        running_ = true;
    }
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
    std::vector<SubscriberPtr> subscribers;
    {
        const std::lock_guard lock(subscriberMutex_);
        if (!running_) return;
        running_ = false;
    }
    // Publishers waiting for a subscriber, writing to one, and the accept thread all watch these.
    subscriberConnected_.notify_all();
    stop_.Set();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        const std::lock_guard lock(subscriberMutex_);
        subscribers.swap(subscribers_);
    }
    for (const SubscriberPtr& subscriber : subscribers) {
        const std::lock_guard write(subscriber->writeMutex);
        Close(*subscriber);
    }
}

void AgentEventPipeServer::AcceptSubscribers(std::unique_ptr<platform::PipeServerInstance> listening) {
    const platform::PipeServerSettings settings = InstanceSettings(settings_.pipeName, false);
    while (WaitForPipeClient(listening, settings, kAcceptRetry, stop_)) {
        std::unique_ptr<platform::PipeServerInstance> connected = std::move(listening);
        // The next instance is made while the connected one still exists, so the name never lapses.
        uint32_t error = 0;
        listening = platform::CreatePipeInstance(settings, error);
        Install(std::move(connected));
    }
}

void AgentEventPipeServer::Install(std::unique_ptr<platform::PipeServerInstance> pipe) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->session = identity_.SessionId(*pipe).value_or(kUnknownSession);
    subscriber->pipe = std::move(pipe);
    SubscriberPtr replaced;
    {
        const std::lock_guard lock(subscriberMutex_);
        if (!running_) return;  // the new client is closed with its subscriber object
        // The newest desktop of a session takes over from an earlier one (a reconnect), never from
        // another session's.
        const auto same = std::find_if(subscribers_.begin(), subscribers_.end(),
                                       [&](const SubscriberPtr& s) { return s->session == subscriber->session; });
        if (same != subscribers_.end()) {
            replaced = *same;
            *same = subscriber;
        } else {
            subscribers_.push_back(subscriber);
        }
    }
    subscriberConnected_.notify_all();
    if (replaced) {
        const std::lock_guard write(replaced->writeMutex);
        Close(*replaced);
    }
}

// Closed, not disconnected: frames written before still reach the client (the last event at Stop).
void AgentEventPipeServer::Close(Subscriber& subscriber) {
    subscriber.dropped = true;
    subscriber.pipe.reset();
}

void AgentEventPipeServer::Drop(const SubscriberPtr& subscriber) {
    Close(*subscriber);
    const std::lock_guard lock(subscriberMutex_);
    std::erase(subscribers_, subscriber);
}

bool AgentEventPipeServer::WriteFrame(Subscriber& subscriber, std::span<const uint8_t> header,
                                      std::span<const uint8_t> payload, uint32_t timeoutMs) {
    const PipeDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return WritePipeBytes(*subscriber.pipe, header, deadline, &stop_) &&
           WritePipeBytes(*subscriber.pipe, payload, deadline, &stop_);
}

size_t AgentEventPipeServer::SubscriberCount() {
    const std::lock_guard lock(subscriberMutex_);
    return subscribers_.size();
}

bool AgentEventPipeServer::Publish(const agent_contract::AgentEvent& event, bool waitForSubscriber) {
    const std::vector<uint8_t> payload = agent_contract::EncodeAgentEvent(event);
    if (payload.empty() && !IsBareServiceStopping(event)) return false;
    ipc::FrameHeader frame;
    frame.kind = ipc::FrameKind::Event;
    frame.messageType = ipc::AgentMessageType::EventNotification;
    frame.payloadLength = static_cast<uint32_t>(payload.size());
    const auto header = ipc::EncodeFrameHeader(frame);

    std::vector<SubscriberPtr> subscribers;
    {
        std::unique_lock lock(subscriberMutex_);
        if (waitForSubscriber && subscribers_.empty()) {
            subscriberConnected_.wait_for(lock, std::chrono::milliseconds(settings_.subscriberWaitMs),
                                          [this] { return !subscribers_.empty() || !running_; });
        }
        if (!running_) return false;
        subscribers = subscribers_;
    }

    bool delivered = false;
    for (const SubscriberPtr& subscriber : subscribers) {
        std::unique_lock write(subscriber->writeMutex, std::defer_lock);
        if (waitForSubscriber) {
            write.lock();
        } else if (!write.try_lock()) {
            continue;  // another publisher is writing to it; this event skips it rather than wait
        }
        if (subscriber->dropped) continue;
        const uint32_t timeout = waitForSubscriber ? settings_.writeTimeoutMs : settings_.noWaitWriteTimeoutMs;
        if (WriteFrame(*subscriber, header, payload, timeout)) {
            delivered = true;
        } else {
            // A frame cut short would garble the stream: the subscriber goes and reconnects.
            Drop(subscriber);
        }
    }
    return delivered;
}

}  // namespace qvsky::service
