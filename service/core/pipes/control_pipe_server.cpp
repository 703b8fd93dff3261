#include "service/core/pipes/control_pipe_server.h"

#include <algorithm>
#include <array>
#include <exception>

#include "contract/payload_limits.h"
#include "service/core/pipes/pipe_transfer.h"

namespace qvsky::service {
namespace {

using Clock = std::chrono::steady_clock;

// Connections whose session cannot be learnt share one count, so they cannot pile up.
constexpr uint32_t kUnknownSession = 0xFFFFFFFF;
// The reception looks at its deadlines at least this often.
constexpr uint32_t kLongestReceptionWaitMs = 1000;
// A refusal is one header into a connection nothing was written to yet, so it never waits for room;
// this only bounds the reception's write should the system take its time.
constexpr auto kRefusalWriteTime = std::chrono::milliseconds(250);
// What a refused request still sends is read in pieces of this size and dropped.
constexpr size_t kDiscardBytes = 4096;

bool NeedsAdministrator(ipc::AgentMessageType type) {
    return type == ipc::AgentMessageType::SetAgentConfiguration ||
           type == ipc::AgentMessageType::SetProtectionEnabled || type == ipc::AgentMessageType::SetServiceAutostart;
}

// A connection in the reception: a request being read, first its header, then its payload, each in
// as many messages as the client takes; or one that holds its answer. A request whose payload is
// too long to read is answered here at once, any other by a worker, which hands the connection
// back. Once answered, what the client still sends is read and dropped until it closes, so that its
// unread payload neither blocks its writes nor (Linux) turns the close into a reset that would take
// the answer with it; until then the connection keeps its session's slot, since an answer its
// client has not taken is memory held for that client.
struct Collecting {
    uint32_t session = 0;
    Clock::time_point deadline;
    std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
    ipc::FrameHeader header;
    bool headerDone = false;
    bool answered = false;
    std::vector<uint8_t> payload;
    size_t received = 0;  // of the part being read

    std::span<uint8_t> Rest() {
        const std::span<uint8_t> part = headerDone ? std::span<uint8_t>(payload) : std::span<uint8_t>(headerBytes);
        return part.subspan(received);
    }
};

}  // namespace

AgentControlPipeServer::AgentControlPipeServer(ControlRequestHandler handler, LogCallback log,
                                               ControlPipeSettings settings, platform::IPipePeerIdentity& identity)
    : handler_(std::move(handler)), log_(std::move(log)), settings_(std::move(settings)), identity_(identity) {}

AgentControlPipeServer::~AgentControlPipeServer() { Stop(); }

bool AgentControlPipeServer::Start() {
    const std::lock_guard lock(mutex_);
    if (running_) return true;
    // The first instance is made here and the name stays ours for the whole run.
    uint32_t error = 0;
    // Room for a whole frame of the largest answer, so that no answer waits for its client to read.
    auto reception =
        platform::CreatePipeReception({settings_.pipeName, platform::PipeDirection::Duplex, true,
                                       static_cast<uint32_t>(ipc::kFrameHeaderSize + agent_contract::kMaxPayloadSize)},
                                      kListeningInstances, error);
    if (!reception) return false;
    stop_.Reset();
    {
        const std::lock_guard queueLock(queueMutex_);
        closing_ = false;
    }
    running_ = true;
    receptionThread_ = std::thread(&AgentControlPipeServer::Receive, this, std::move(reception));
    workers_.reserve(kWorkerCount);
    for (size_t i = 0; i < kWorkerCount; ++i) workers_.emplace_back(&AgentControlPipeServer::ServeRequests, this);
    return true;
}

void AgentControlPipeServer::Stop() {
    std::thread reception;
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        reception.swap(receptionThread_);
        workers.swap(workers_);
    }
    // The reception closes every connection whose request is not whole and those it holds; the
    // workers answer the requests that are whole, close those connections themselves, then end.
    stop_.Set();
    if (reception.joinable()) reception.join();
    {
        const std::lock_guard lock(queueMutex_);
        closing_ = true;
    }
    queueChanged_.notify_all();
    for (std::thread& worker : workers) worker.join();
}

bool AgentControlPipeServer::TakeSessionSlot(uint32_t session) {
    const std::lock_guard lock(sessionMutex_);
    size_t& open = openBySession_[session];
    if (open >= std::max<size_t>(settings_.connectionsPerSession, 1)) return false;
    ++open;
    return true;
}

void AgentControlPipeServer::ReturnSessionSlot(uint32_t session) {
    const std::lock_guard lock(sessionMutex_);
    const auto found = openBySession_.find(session);
    if (found == openBySession_.end()) return;
    if (--found->second == 0) openBySession_.erase(found);
}

void AgentControlPipeServer::Receive(std::unique_ptr<platform::PipeReception> reception) {
    std::map<uint64_t, Collecting> collecting;
    const auto drop = [&](uint64_t id) {
        const auto found = collecting.find(id);
        if (found == collecting.end()) return;
        reception->Close(id);
        ReturnSessionSlot(found->second.session);
        collecting.erase(found);
    };
    const auto handOver = [&](uint64_t id) {
        Collecting& request = collecting.at(id);
        Request whole{id, reception->Release(id), request.header, std::move(request.payload), request.session};
        collecting.erase(id);
        {
            const std::lock_guard lock(queueMutex_);
            queue_.push_back(std::move(whole));
        }
        queueChanged_.notify_one();
    };
    // Answered here, without a worker: the length alone could make us allocate without bound.
    const auto refuse = [&](uint64_t id) {
        Collecting& request = collecting.at(id);
        const auto answer =
            ipc::EncodeFrameHeader(BuildControlResponse(request.header, ipc::FrameStatus::BadRequest, {}).header);
        if (!WritePipeBytes(reception->Connection(id), answer, Clock::now() + kRefusalWriteTime, &stop_)) {
            if (log_) log_("Windows agent control pipe write failed");
            return drop(id);
        }
        request.answered = true;
        request.deadline = Clock::now() + std::chrono::milliseconds(settings_.answerTimeoutMs);
        reception->Read(id, kDiscardBytes);
    };
    // An answer its client has not taken by the answer's deadline is thrown away where the system
    // can; elsewhere only the client's close frees it, and the connection keeps its slot until then.
    const auto expireAnswer = [&](uint64_t id) {
        const auto found = collecting.find(id);
        if (!reception->Disconnect(id)) {
            found->second.deadline = Clock::time_point::max();
            return;
        }
        ReturnSessionSlot(found->second.session);
        collecting.erase(found);
    };
    const auto takeBackAnswered = [&] {
        std::vector<Answered> answered;
        {
            const std::lock_guard lock(queueMutex_);
            answered.swap(answered_);
        }
        for (Answered& connection : answered) {
            reception->TakeBack(connection.connection, std::move(connection.pipe));
            Collecting& held = collecting[connection.connection];
            held.session = connection.session;
            held.deadline = connection.deadline;
            held.answered = true;
            reception->Read(connection.connection, kDiscardBytes);
        }
    };
    // The next part of a request, or the request to a worker once it is whole.
    const auto goOn = [&](uint64_t id) {
        Collecting& request = collecting.at(id);
        if (!request.Rest().empty()) {
            reception->Read(id, request.Rest().size());
            return;
        }
        if (!request.headerDone) {
            if (!DecodeFrameHeader(request.headerBytes, request.header)) return drop(id);
            request.headerDone = true;
            request.received = 0;
            if (request.header.payloadLength > agent_contract::kMaxPayloadSize) return refuse(id);
            request.payload.resize(request.header.payloadLength);
            if (!request.Rest().empty()) return reception->Read(id, request.Rest().size());
        }
        handOver(id);
    };

    {
        const std::lock_guard lock(queueMutex_);
        reception_ = reception.get();
    }
    while (!stop_.IsSet()) {
        takeBackAnswered();
        uint32_t waitMs = kLongestReceptionWaitMs;
        for (const auto& [id, request] : collecting) {
            waitMs = std::min(waitMs, MillisecondsUntil(request.deadline));
        }
        for (platform::PipeReception::Event& event : reception->Wait(waitMs, &stop_)) {
            const uint64_t id = event.connection;
            switch (event.kind) {
                case platform::PipeReception::EventKind::Connected: {
                    const uint32_t session = identity_.SessionId(reception->Connection(id)).value_or(kUnknownSession);
                    if (!TakeSessionSlot(session)) {
                        reception->Close(id);
                        break;
                    }
                    collecting[id].session = session;
                    collecting[id].deadline = Clock::now() + std::chrono::milliseconds(settings_.requestTimeoutMs);
                    goOn(id);
                    break;
                }
                case platform::PipeReception::EventKind::Message: {
                    const auto found = collecting.find(id);
                    if (found == collecting.end()) break;
                    if (found->second.answered) {
                        reception->Read(id, kDiscardBytes);
                        break;
                    }
                    const std::span<uint8_t> rest = found->second.Rest();
                    // A message that moves nothing, or more than asked for, is a broken request.
                    if (event.bytes.empty() || event.bytes.size() > rest.size()) {
                        drop(id);
                        break;
                    }
                    std::copy(event.bytes.begin(), event.bytes.end(), rest.begin());
                    found->second.received += event.bytes.size();
                    goOn(id);
                    break;
                }
                case platform::PipeReception::EventKind::Failed: {
                    // A dropped message longer than the piece asked for is no reason to stop dropping.
                    const auto found = collecting.find(id);
                    if (found != collecting.end() && found->second.answered &&
                        event.error == platform::kErrorMoreData) {
                        reception->Read(id, kDiscardBytes);
                    } else {
                        drop(id);
                    }
                    break;
                }
            }
        }
        // A request not whole within its time-out gets no answer.
        const Clock::time_point later = Clock::now();
        std::vector<uint64_t> expired;
        for (const auto& [id, request] : collecting) {
            if (request.deadline <= later) expired.push_back(id);
        }
        for (const uint64_t id : expired) {
            if (collecting.at(id).answered) {
                expireAnswer(id);
            } else {
                drop(id);
            }
        }
    }
    // Closed, not disconnected, so that an answer being read is still read; from now on the workers
    // close what they answer themselves.
    std::vector<Answered> answered;
    {
        const std::lock_guard lock(queueMutex_);
        reception_ = nullptr;
        answered.swap(answered_);
    }
    for (Answered& connection : answered) {
        connection.pipe.reset();
        ReturnSessionSlot(connection.session);
    }
    std::vector<uint64_t> open;
    for (const auto& [id, request] : collecting) open.push_back(id);
    for (const uint64_t id : open) drop(id);
}

void AgentControlPipeServer::ServeRequests() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        Serve(request);
    }
}

void AgentControlPipeServer::Serve(Request& request) {
    platform::PipeServerInstance& pipe = *request.pipe;
    const ipc::ControlResponse response = Answer(pipe, request.header, request.payload);
    // The answer is not cut short by Stop (a request being served finishes), only by its time-out.
    const PipeDeadline answerDeadline = Clock::now() + std::chrono::milliseconds(settings_.answerTimeoutMs);
    const auto responseHeader = ipc::EncodeFrameHeader(response.header);
    const bool written = WritePipeBytes(pipe, responseHeader, answerDeadline, nullptr) &&
                         WritePipeBytes(pipe, response.payload, answerDeadline, nullptr);
    if (!written && log_) log_("Windows agent control pipe write failed");
    HandBack(request, answerDeadline);
}

// A client that never reads its answer holds no worker, but still its session's slot.
void AgentControlPipeServer::HandBack(Request& request, PipeDeadline deadline) {
    {
        const std::lock_guard lock(queueMutex_);
        if (reception_ != nullptr) {
            answered_.push_back({request.connection, std::move(request.pipe), request.session, deadline});
            reception_->Wake();
            return;
        }
    }
    // Closed at once, not disconnected: the whole request was read, so the client keeps the answer
    // to read after the stop.
    request.pipe.reset();
    ReturnSessionSlot(request.session);
}

ipc::ControlResponse AgentControlPipeServer::Answer(platform::PipeServerInstance& pipe, const ipc::FrameHeader& header,
                                                    std::span<const uint8_t> payload) {
    if (!IsWellFormedRequestHeader(header)) return BuildControlResponse(header, ipc::FrameStatus::BadRequest, {});
    // Before the payload is looked at: a caller without the right learns nothing about it.
    if (NeedsAdministrator(header.messageType) && !identity_.IsAdministrator(pipe)) {
        return BuildControlResponse(header, ipc::FrameStatus::AccessDenied, {});
    }
    if (!handler_) return BuildControlResponse(header, ipc::FrameStatus::NotSupported, {});
    try {
        ipc::ControlResponse answer = handler_(header, payload);
        if (answer.payload.size() > agent_contract::kMaxPayloadSize) {
            return BuildControlResponse(header, ipc::FrameStatus::Failed, {});
        }
        // The header on the wire always matches the answer actually sent.
        return BuildControlResponse(header, answer.status, std::move(answer.payload));
    } catch (const std::exception& error) {
        if (log_) log_(std::string("Windows agent control request failed: ") + error.what());
    } catch (...) {
        if (log_) log_("Windows agent control request failed");
    }
    return BuildControlResponse(header, ipc::FrameStatus::Failed, {});
}

}  // namespace qvsky::service
