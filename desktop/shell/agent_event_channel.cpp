#include "desktop/shell/agent_event_channel.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <vector>

#include "contract/frame.h"
#include "contract/normalizers.h"
#include "contract/payload_limits.h"
#include "contract/record_decoders.h"

namespace qvsky::agent_contract {
namespace {

namespace ipc = windows_ipc;

// A connection waits for the service's next event as long as it takes: an idle pipe is no fault.
constexpr uint32_t kNoTimeout = 0xFFFFFFFF;

bool IsEventHeader(const ipc::FrameHeader& header) {
    return header.magic == ipc::kFrameMagic && header.version == ipc::kFrameVersion &&
           header.kind == ipc::FrameKind::Event && header.messageType == ipc::AgentMessageType::EventNotification &&
           header.requestId == 0 && header.status == ipc::FrameStatus::Ok && header.payloadLength <= kMaxPayloadSize;
}

}  // namespace

bool DecodeReceivedAgentEvent(PayloadView payload, AgentEvent& out) {
    AgentEvent event;
    if (!DecodeAgentEvent(payload, event)) return false;
    // The contract keeps the reserved kind 2; the desktop knows no such event.
    if (static_cast<uint32_t>(event.kind) == 2) event.kind = AgentEventKind::StatusUpdated;
    out = NormalizeAgentEvent(std::move(event));
    return true;
}

// One reader's state, shared by the channel (until Stop) and the reader thread (until it ends).
struct AgentEventChannel::Run {
    std::string pipeName;
    AgentPipeConnector connector;
    EventChannelTimings timings;
    std::atomic<bool> running{true};
    std::atomic<bool> connected{false};
    platform::PipeStopSignal stop;  // ends the reader's reads and pauses at once
    std::mutex callbackMutex;
    std::function<void(const AgentEvent&)> callback;  // emptied by Stop
};

AgentEventChannel::AgentEventChannel(std::string pipeName, AgentPipeConnector connector, EventChannelTimings timings)
    : pipeName_(std::move(pipeName)), connector_(std::move(connector)), timings_(timings) {}

AgentEventChannel::~AgentEventChannel() { Stop(); }

void AgentEventChannel::Start(std::function<void(const AgentEvent&)> callback) {
    const std::lock_guard lifecycle(lifecycleMutex_);
    {
        const std::lock_guard lock(stateMutex_);
        if (run_) return;
    }
    auto run = std::make_shared<Run>();
    run->pipeName = pipeName_;
    run->connector = connector_;
    run->timings = timings_;
    run->callback = std::move(callback);
    thread_ = std::thread(&AgentEventChannel::ReadEvents, run);
    const std::lock_guard lock(stateMutex_);
    run_ = std::move(run);
}

void AgentEventChannel::Stop() {
    std::shared_ptr<Run> run;
    std::thread reader;
    {
        const std::lock_guard lifecycle(lifecycleMutex_);
        {
            const std::lock_guard lock(stateMutex_);
            run.swap(run_);
        }
        if (!run) return;
        reader = std::move(thread_);
    }
    run->running = false;
    {
        const std::lock_guard lock(run->callbackMutex);
        run->callback = nullptr;
    }
    // The reader sees its read end (or its pause cut short), closes its connection and ends.
    run->stop.Set();
    // Joined without the lifecycle mutex: a subscriber that subscribes or unsubscribes from inside
    // its callback meanwhile must not wait for this Stop, which waits for it.
    if (!reader.joinable()) return;
    if (reader.get_id() == std::this_thread::get_id()) {
        reader.detach();
    } else {
        reader.join();
    }
}

bool AgentEventChannel::IsConnected() {
    const std::lock_guard lock(stateMutex_);
    return run_ && run_->running && run_->connected;
}

void AgentEventChannel::ReadEvents(std::shared_ptr<Run> run) {
    while (run->running) {
        uint32_t error = 0;
        std::unique_ptr<platform::PipeConnection> connection =
            run->connector(run->pipeName, platform::PipeDirection::Outbound, run->timings.busyWaitMs, error);
        if (!connection) {
            if (error == platform::kErrorSemTimeout || error == platform::kErrorPipeBusy) continue;  // waited already
            run->stop.Wait(error == platform::kErrorFileNotFound ? run->timings.absentRetryMs
                                                                 : run->timings.otherRetryMs);
            continue;
        }
        if (!run->running) return;
        run->connected = true;
        ServeConnection(*run, *connection);
        run->connected = false;
        connection.reset();  // the reader alone closes what it opened
        if (run->running) run->stop.Wait(run->timings.reconnectPauseMs);
    }
}

void AgentEventChannel::ServeConnection(Run& run, platform::PipeConnection& connection) {
    // Reads exactly buffer.size() bytes, in as many messages as the service wrote them.
    const auto readExactly = [&](std::span<uint8_t> buffer) {
        for (size_t offset = 0; offset < buffer.size();) {
            const platform::PipeIoResult read = connection.Read(buffer.subspan(offset), kNoTimeout, &run.stop);
            if (!read.Ok() || read.bytes == 0) return false;
            offset += read.bytes;
        }
        return true;
    };
    while (run.running) {
        std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
        ipc::FrameHeader header;
        if (!readExactly(headerBytes) || !ipc::DecodeFrameHeader(headerBytes, header) || !IsEventHeader(header)) {
            return;  // the stream cannot be trusted to find the next frame
        }
        std::vector<uint8_t> payload(header.payloadLength);
        if (!readExactly(payload)) return;
        std::function<void(const AgentEvent&)> callback;
        {
            const std::lock_guard lock(run.callbackMutex);
            callback = run.callback;
        }
        if (!callback) return;
        AgentEvent event;
        if (!DecodeReceivedAgentEvent(payload, event)) continue;
        try {
            callback(event);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "AgentEventChannel: a subscriber failed (%s); the event was dropped\n",
                         failure.what());
        } catch (...) {
            std::fprintf(stderr, "AgentEventChannel: a subscriber failed; the event was dropped\n");
        }
        if (event.kind == AgentEventKind::ServiceStopping) return;
    }
}

}  // namespace qvsky::agent_contract
