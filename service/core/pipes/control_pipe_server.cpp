#include "service/core/pipes/control_pipe_server.h"

#include <array>
#include <exception>

#include "contract/payload_limits.h"
#include "service/core/pipes/pipe_accept.h"
#include "service/core/pipes/pipe_transfer.h"

namespace qvsky::service {
namespace {

constexpr PipeAcceptRetry kAcceptRetry{.afterCreateFailureMs = 250, .afterConnectFailureMs = 100};

using Clock = std::chrono::steady_clock;

bool NeedsAdministrator(ipc::AgentMessageType type) {
    return type == ipc::AgentMessageType::SetAgentConfiguration ||
           type == ipc::AgentMessageType::SetProtectionEnabled ||
           type == ipc::AgentMessageType::SetServiceAutostart;
}

platform::PipeServerSettings InstanceSettings(const std::string& name, bool first) {
    return {name, platform::PipeDirection::Duplex, first, static_cast<uint32_t>(agent_contract::kMaxPayloadSize)};
}

}  // namespace

AgentControlPipeServer::AgentControlPipeServer(ControlRequestHandler handler, LogCallback log,
                                               ControlPipeSettings settings, platform::IPipePeerIdentity& identity)
    : handler_(std::move(handler)), log_(std::move(log)), settings_(std::move(settings)), identity_(identity) {}

AgentControlPipeServer::~AgentControlPipeServer() { Stop(); }

bool AgentControlPipeServer::Start() {
    const std::lock_guard lock(mutex_);
    if (running_) return true;
    // Made before any worker runs and kept until Stop, so the name is ours for the whole run.
    uint32_t error = 0;
    auto first = platform::CreatePipeInstance(InstanceSettings(settings_.pipeName, true), error);
    if (!first) return false;
    stop_.Reset();
    running_ = true;
    threads_.reserve(kWorkerCount);
    threads_.emplace_back(&AgentControlPipeServer::ServeConnections, this, std::move(first));
    for (size_t i = 1; i < kWorkerCount; ++i) threads_.emplace_back(&AgentControlPipeServer::ServeConnections, this, nullptr);
    return true;
}

void AgentControlPipeServer::Stop() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        threads.swap(threads_);
    }
    // Every wait of a worker watches the signal: waiting for a client, for a request, for the
    // client's close after the answer.
    stop_.Set();
    for (std::thread& thread : threads) thread.join();
}

void AgentControlPipeServer::ServeConnections(std::unique_ptr<platform::PipeServerInstance> instance) {
    const platform::PipeServerSettings settings = InstanceSettings(settings_.pipeName, false);
    while (WaitForPipeClient(instance, settings, kAcceptRetry, stop_)) ServeConnection(*instance);
}

void AgentControlPipeServer::ServeConnection(platform::PipeServerInstance& pipe) {
    const PipeDeadline requestDeadline = Clock::now() + std::chrono::milliseconds(settings_.requestTimeoutMs);
    std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
    ipc::FrameHeader header;
    if (!ReadPipeBytes(pipe, headerBytes, requestDeadline, &stop_) || !DecodeFrameHeader(headerBytes, header)) {
        pipe.Disconnect(0, nullptr);
        return;
    }

    ipc::ControlResponse response;
    if (header.payloadLength > agent_contract::kMaxPayloadSize) {
        // Refused unread: the length alone could make us allocate without bound.
        response = BuildControlResponse(header, ipc::FrameStatus::BadRequest, {});
    } else {
        std::vector<uint8_t> payload(header.payloadLength);
        if (!ReadPipeBytes(pipe, payload, requestDeadline, &stop_)) {
            pipe.Disconnect(0, nullptr);
            return;
        }
        response = Answer(pipe, header, payload);
    }

    // The answer is not cut short by Stop (a request being served finishes), only by its time-out.
    const PipeDeadline answerDeadline = Clock::now() + std::chrono::milliseconds(settings_.answerTimeoutMs);
    const auto responseHeader = ipc::EncodeFrameHeader(response.header);
    const bool written = WritePipeBytes(pipe, responseHeader, answerDeadline, nullptr) &&
                         WritePipeBytes(pipe, response.payload, answerDeadline, nullptr);
    if (!written && log_) log_("Windows agent control pipe write failed");
    pipe.Disconnect(written ? MillisecondsUntil(answerDeadline) : 0, &stop_);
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
