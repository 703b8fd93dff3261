/*
 * Answers control requests from a FakeAgentState and publishes events the way the service does.
 * Open starts the event server first, then either an AgentControlPipeServer whose callback is
 * Answer, or, in raw mode, a thread that runs ServeRaw. Answer journals every request, then
 * returns a scripted status or payload, or otherwise the result of the Handlers lambdas. Those
 * lambdas change state_ under mutex_ and publish only after releasing it. Locks are taken in this
 * order: lifecycleMutex_, then eventMutex_. mutex_ is held only briefly and never while
 * publishing.
 */
#include "tools/fake_agent_service/fake_agent.h"

#include <array>
#include <chrono>
#include <ctime>

#include "contract/event_builders.h"
#include "contract/normalizers.h"
#include "contract/payload_limits.h"
#include "contract/payload_reader.h"
#include "contract/record_decoders.h"
#include "service/core/pipes/control_dispatcher.h"

namespace qvsky::tools {
namespace {

using namespace agent_contract;
using Type = ipc::AgentMessageType;

// Limits each raw-mode header or payload read and each write, so a client that stops sending or
// reading cannot hold the single raw serving thread forever.
constexpr uint32_t kRawTransferTimeoutMs = 5000;
// Passed to Disconnect, together with rawStop_, once a raw connection has been handled.
constexpr uint32_t kRawDrainMs = 1000;
// The pause before retrying a failed instance creation or client wait. It waits on rawStop_, so
// StopRaw is not delayed by it.
constexpr uint32_t kRawRetryMs = 100;

// Builds JournalEntry::decoded. A 4-byte GetLogEntries payload holding 1024 gives "maxCount=1024";
// a 3-byte one gives "undecodable (3 bytes)".
std::string DescribeRequest(Type type, std::span<const uint8_t> payload) {
    const auto undecodable = [&] { return "undecodable (" + std::to_string(payload.size()) + " bytes)"; };
    switch (type) {
        case Type::SetAgentConfiguration: {
            AgentConfiguration configuration;
            if (!DecodeAgentConfiguration(payload, configuration)) return undecodable();
            // Only the credential's length is shown, so the journal text never holds the
            // credential itself.
            return "clientCredentialBytes=" + std::to_string(configuration.clientCredential.size()) +
                   " languageCode=" + configuration.languageCode +
                   " showBlockNotifications=" + (configuration.showBlockNotifications ? "true" : "false") +
                   " localProtectionPausedUntilUnixSeconds=" +
                   std::to_string(configuration.localProtectionPausedUntilUnixSeconds);
        }
        case Type::SetProtectionEnabled:
        case Type::SetServiceAutostart: {
            bool value = false;
            if (!DecodePayloadBool(payload, value)) return undecodable();
            return std::string("enabled=") + (value ? "true" : "false");
        }
        case Type::GetRecentBlockedConnections:
        case Type::GetBlockHistory:
        case Type::GetLogEntries:
        case Type::GetActiveQuarantines: {
            size_t cursor = 0;
            uint32_t maxCount = 0;
            // The exact size check refuses any payload other than four bytes, even when a u32
            // could be read from its start.
            if (payload.size() != 4 || !ReadPayloadU32(payload, cursor, maxCount)) return undecodable();
            return "maxCount=" + std::to_string(maxCount);
        }
        case Type::SetDisplayPreferences: {
            DesktopDisplayPreferences preferences;
            if (!DecodeDesktopDisplayPreferences(payload, preferences)) return undecodable();
            return "languageCode=" + preferences.languageCode +
                   " showBlockNotifications=" + (preferences.showBlockNotifications ? "true" : "false");
        }
        case Type::SetProtectionPause: {
            size_t cursor = 0;
            int64_t deadline = 0;
            // Same rule for the pause deadline: exactly eight bytes. A deadline of -1 shows as
            // "deadline=-1".
            if (payload.size() != 8 || !ReadPayloadI64(payload, cursor, deadline)) return undecodable();
            return "deadline=" + std::to_string(deadline);
        }
        default:
            // Message types not listed above are expected to have no payload: an empty one gives
            // "", and any bytes give the undecodable text.
            return payload.empty() ? std::string() : undecodable();
    }
}

}  // namespace

FakeAgentService::FakeAgentService(FakeAgentState state, FakeAgentPipes pipes)
    : pipes_(std::move(pipes)), state_(std::move(state)) {}

// Stops both servers and joins the raw thread before the members they use are destroyed.
FakeAgentService::~FakeAgentService() { Close(); }

// Calling it while already open does nothing and returns true. In raw mode the control pipe is not
// checked here: StartRaw cannot fail, and ServeRaw keeps retrying the instance creation.
bool FakeAgentService::Open() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    if (open_) return true;
    {
        const std::lock_guard lock(eventMutex_);
        eventServer_ = std::make_unique<service::AgentEventPipeServer>(
            nullptr, service::EventPipeSettings{.pipeName = pipes_.events});
        if (!eventServer_->Start()) {
            eventServer_.reset();
            return false;
        }
    }
    if (raw_) {
        StartRaw();
    } else {
        controlServer_ = std::make_unique<service::AgentControlPipeServer>(
            [this](const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
                return Answer(header, payload);
            },
            nullptr, service::ControlPipeSettings{.pipeName = pipes_.control});
        if (!controlServer_->Start()) {
            // Undoing the event server as well means a failed Open leaves nothing open, so the
            // next call starts from scratch.
            controlServer_.reset();
            const std::lock_guard lock(eventMutex_);
            eventServer_.reset();
            return false;
        }
    }
    open_ = true;
    const std::lock_guard lock(mutex_);
    // Cleared under mutex_, because WaitForJournal reads closed_ under that lock.
    closed_ = false;
    return true;
}

// Order matters. closed_ is set and waiters are woken first, so WaitForJournal returns at once.
// The control server goes next, and its destruction waits for workers that may still be
// publishing. The event server goes last, so those workers still find it.
void FakeAgentService::Close() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    if (!open_) return;
    open_ = false;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        journalGrew_.notify_all();
    }
    controlServer_.reset();
    StopRaw();
    const std::lock_guard lock(eventMutex_);
    eventServer_.reset();
}

void FakeAgentService::StopService() {
    // This must come before Close: once closed, eventServer_ is null and Publish returns false.
    Publish(MakeServiceStoppingEvent());
    Close();
}

void FakeAgentService::SetRawMode(bool raw) {
    const std::lock_guard lifecycle(lifecycleMutex_);
    // While closed, only the flag changes, and the next Open uses it.
    if (raw == raw_) return;
    raw_ = raw;
    if (!open_) return;
    if (raw) {
        // The served control server is destroyed before StartRaw, so the raw instance can take the
        // same pipe name.
        controlServer_.reset();
        StartRaw();
    } else {
        StopRaw();
        controlServer_ = std::make_unique<service::AgentControlPipeServer>(
            [this](const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
                return Answer(header, payload);
            },
            nullptr, service::ControlPipeSettings{.pipeName = pipes_.control});
        // The Start result is not checked, so after a failed switch no control pipe is served.
        controlServer_->Start();
    }
}

void FakeAgentService::Script(Type type, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    // Holds one script per message type; a later call replaces the earlier one.
    scripts_[type] = std::move(answer);
}

void FakeAgentService::ClearScripts() {
    const std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::optional<ScriptedAnswer> FakeAgentService::ScriptFor(Type type) {
    const std::lock_guard lock(mutex_);
    const auto found = scripts_.find(type);
    if (found == scripts_.end()) return std::nullopt;
    // Returns a copy, so the caller uses it after the lock is released.
    return found->second;
}

bool FakeAgentService::Publish(const AgentEvent& event) {
    const std::lock_guard lock(eventMutex_);
    // Returns false while closed.
    return eventServer_ && eventServer_->Publish(event, true);
}

bool FakeAgentService::PublishBlock(BlockedConnectionRecord record) {
    {
        const std::lock_guard lock(mutex_);
        // Newest first in both lists: the record is copied into each, then moved into the event.
        state_.recentBlockedConnections.insert(state_.recentBlockedConnections.begin(), record);
        state_.blockHistory.insert(state_.blockHistory.begin(), record);
    }
    return Publish(MakeConnectionBlockedEvent(std::move(record)));
}

bool FakeAgentService::ReplaceStatus(const AgentStatus& status) {
    {
        const std::lock_guard lock(mutex_);
        state_.status = status;
    }
    // The state keeps the status exactly as given; only the published copy is normalized.
    return Publish(MakeStatusEvent(AgentEventKind::StatusUpdated, NormalizeAgentStatus(status)));
}

bool FakeAgentService::ReplaceConfiguration(const AgentConfiguration& configuration) {
    {
        const std::lock_guard lock(mutex_);
        // The stored configuration, including the credential given here, is normalized. This
        // differs from the setAgentConfiguration handler, which keeps the existing credential.
        state_.configuration = NormalizeAgentConfiguration(configuration);
    }
    PublishSettings();
    return true;
}

// Copies under mutex_ and publishes after releasing it, so a publish never holds the state lock.
void FakeAgentService::PublishSettings() {
    AgentConfiguration configuration;
    AgentStatus status;
    {
        const std::lock_guard lock(mutex_);
        configuration = state_.configuration;
        configuration.clientCredential.clear();  // never leaves the service
        status = NormalizeAgentStatus(state_.status);
    }
    Publish(MakeSettingsUpdatedEvent(std::move(configuration), std::move(status), std::nullopt));
}

void FakeAgentService::DropSubscribers() {
    const std::lock_guard lock(eventMutex_);
    if (!eventServer_) return;
    // Stop and Start run on the same server object; the result of Start is not checked.
    eventServer_->Stop();
    eventServer_->Start();
}

size_t FakeAgentService::SubscriberCount() {
    const std::lock_guard lock(eventMutex_);
    return eventServer_ ? eventServer_->SubscriberCount() : 0;
}

std::vector<JournalEntry> FakeAgentService::Journal() {
    const std::lock_guard lock(mutex_);
    return journal_;
}

void FakeAgentService::ClearJournal() {
    const std::lock_guard lock(mutex_);
    journal_.clear();
}

// Example: count 3, two entries, then Close: the wait ends early and returns false. Once the count
// has been reached, it returns true even after closing.
bool FakeAgentService::WaitForJournal(size_t count, uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    journalGrew_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return journal_.size() >= count || closed_; });
    return journal_.size() >= count;
}

void FakeAgentService::OnJournal(std::function<void(const JournalEntry&)> listener) {
    const std::lock_guard lock(mutex_);
    journalListener_ = std::move(listener);
}

FakeAgentState FakeAgentService::State() {
    const std::lock_guard lock(mutex_);
    return state_;
}

void FakeAgentService::Record(const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
    // The entry is decoded before the lock is taken.
    JournalEntry entry{header.messageType, header.requestId, std::vector<uint8_t>(payload.begin(), payload.end()),
                       DescribeRequest(header.messageType, payload)};
    const std::lock_guard lock(mutex_);
    // The listener runs while mutex_ is held, so it must not call Journal, State or any other
    // member that locks mutex_, because std::mutex is not recursive.
    if (journalListener_) journalListener_(entry);
    journal_.push_back(std::move(entry));
    journalGrew_.notify_all();
}

ipc::ControlResponse FakeAgentService::Answer(const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
    // The journal entry is made before any script is applied, so requests that are scripted,
    // stalled or left unanswered are still recorded.
    Record(header, payload);
    const std::optional<ScriptedAnswer> script = ScriptFor(header.messageType);
    // A script only replaces the handlers' answer when it sets a payload or a non-Ok status. A
    // raw-only script, such as Stall with the defaults, falls through to the normal answer, which
    // ServeRawConnection then alters.
    if (script && (script->payload || script->status != ipc::FrameStatus::Ok)) {
        return service::BuildControlResponse(header, script->status, script->payload.value_or(std::vector<uint8_t>{}));
    }
    return service::DispatchControlRequest(Handlers(), header, payload);
}

// Deadline rules: any negative value is stored as -1, an indefinite pause; 0 ends a pause and is
// always allowed; a positive value is an absolute Unix time that must lie in the future. Example:
// now 1000, deadline 1600, max 900 gives 600 remaining, allowed if pauses are allowed; a deadline
// of 1000 returns false.
bool FakeAgentService::ApplyPause(int64_t deadline) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    {
        const std::lock_guard lock(mutex_);
        const AgentStatus policy = NormalizeAgentStatus(state_.status);
        int64_t remaining = 0;
        if (deadline < 0) {
            deadline = -1;
            remaining = -1;
        } else if (deadline > 0) {
            if (deadline <= now) return false;
            remaining = deadline - now;
        }
        const bool allowed =
            remaining == 0 ||
            (policy.protectionPauseAllowed &&
             (remaining < 0 ? policy.protectionPauseIndefiniteAllowed
                            : policy.protectionPauseMaxSeconds != 0 &&
                                  remaining <= static_cast<int64_t>(policy.protectionPauseMaxSeconds)));
        if (!allowed) return false;
        state_.configuration.localProtectionPausedUntilUnixSeconds = deadline;
        state_.status.protectionPausedUntilUnixSeconds = deadline;
        state_.status.protectionState = deadline != 0 ? ProtectionState::Paused : ProtectionState::Protected;
        state_.status.statusText = deadline != 0 ? "Paused" : "Protected";
    }
    // Nothing is published when the request is refused.
    PublishSettings();
    return true;
}

// Built fresh for each request. The getters copy the whole state through State(); the setters lock
// mutex_ and release it before publishing.
service::ControlRequestHandlers FakeAgentService::Handlers() {
    service::ControlRequestHandlers handlers;
    handlers.getAgentStatus = [this] { return NormalizeAgentStatus(State().status); };
    handlers.getAgentConfiguration = [this] {
        AgentConfiguration configuration = State().configuration;
        configuration.clientCredential.clear();
        return configuration;
    };
    handlers.setAgentConfiguration = [this](const AgentConfiguration& configuration) {
        {
            const std::lock_guard lock(mutex_);
            const std::string credential = state_.configuration.clientCredential;
            state_.configuration = configuration;
            // The stored credential survives every desktop update.
            state_.configuration.clientCredential = credential;  // the desktop cannot change it
        }
        PublishSettings();
        return true;
    };
    handlers.setProtectionEnabled = [this](bool enabled) {
        AgentStatus status;
        {
            const std::lock_guard lock(mutex_);
            state_.status.protectionState = enabled ? ProtectionState::Protected : ProtectionState::NotProtected;
            state_.status.statusText = enabled ? "Protected" : "Not Protected";
            status = NormalizeAgentStatus(state_.status);
        }
        Publish(MakeStatusEvent(AgentEventKind::ProtectionStateChanged, status));
        return true;
    };
    handlers.getServiceAutostart = [this](bool& automatic) {
        automatic = State().autostart;
        return true;
    };
    // Unlike the other setters, this one publishes no event.
    handlers.setServiceAutostart = [this](bool automatic) {
        const std::lock_guard lock(mutex_);
        state_.autostart = automatic;
        state_.status.launchAtStartupEnabled = automatic;
        return true;
    };
    handlers.requestSync = [] { return true; };
    handlers.getStatistics = [this] { return State().statistics; };
    // maxCount is ignored: the whole stored list is returned.
    handlers.getRecentBlockedConnections = [this](uint32_t) { return State().recentBlockedConnections; };
    handlers.getBlockHistory = [this](uint32_t) { return State().blockHistory; };
    handlers.getLogEntries = [this](uint32_t) { return State().logEntries; };
    handlers.getActiveQuarantines = [this](uint32_t) { return State().activeQuarantines; };
    handlers.getSupportDiagnostics = [this] { return State().supportDiagnostics; };
    handlers.setDisplayPreferences = [this](const DesktopDisplayPreferences& preferences) {
        {
            const std::lock_guard lock(mutex_);
            state_.configuration.languageCode = preferences.languageCode;
            state_.configuration.showBlockNotifications = preferences.showBlockNotifications;
            state_.status.notificationsEnabled = preferences.showBlockNotifications;
        }
        PublishSettings();
        return true;
    };
    handlers.setProtectionPause = [this](int64_t deadline) { return ApplyPause(deadline); };
    return handlers;
}

// --- raw mode ---

void FakeAgentService::StartRaw() {
    // The signal is reset so that a thread started after an earlier StopRaw does not stop at once.
    rawStop_.Reset();
    // Created here, so the pipe exists when the switch returns.
    uint32_t error = 0;
    // On failure the instance is null, and ServeRaw creates it again.
    std::unique_ptr<platform::PipeServerInstance> instance = platform::CreatePipeInstance(
        {pipes_.control, platform::PipeDirection::Duplex, false, static_cast<uint32_t>(kMaxPayloadSize)}, error);
    rawThread_ = std::thread(&FakeAgentService::ServeRaw, this, std::move(instance));
}

void FakeAgentService::StopRaw() {
    if (!rawThread_.joinable()) return;
    rawStop_.Set();
    // join waits for the current connection to finish; its reads and waits take rawStop_, so they
    // end early.
    rawThread_.join();
}

// A single instance is reused: after each Disconnect the loop waits on it for the next client, so
// raw mode serves one client at a time.
void FakeAgentService::ServeRaw(std::unique_ptr<platform::PipeServerInstance> instance) {
    while (!rawStop_.IsSet()) {
        if (!instance) {
            uint32_t error = 0;
            instance = platform::CreatePipeInstance(
                {pipes_.control, platform::PipeDirection::Duplex, false, static_cast<uint32_t>(kMaxPayloadSize)},
                error);
            if (!instance) {
                rawStop_.Wait(kRawRetryMs);
                continue;
            }
        }
        // After a failed wait, disconnecting and pausing avoids a busy loop.
        if (instance->WaitForClient(&rawStop_) != 0) {
            instance->Disconnect(0, nullptr);
            rawStop_.Wait(kRawRetryMs);
            continue;
        }
        ServeRawConnection(*instance);
    }
}

void FakeAgentService::ServeRawConnection(platform::PipeServerInstance& pipe) {
    using Kind = ScriptedAnswer::Kind;
    std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
    ipc::FrameHeader header;
    platform::PipeIoResult read = pipe.Read(headerBytes, kRawTransferTimeoutMs, &rawStop_);
    // The header must be read in full, must decode, and must give a length within the limit before
    // any payload memory is allocated.
    if (!read.Ok() || read.bytes != headerBytes.size() || !ipc::DecodeFrameHeader(headerBytes, header) ||
        header.payloadLength > kMaxPayloadSize) {
        pipe.Disconnect(0, nullptr);
        return;
    }
    std::vector<uint8_t> payload(header.payloadLength);
    if (!payload.empty()) {
        read = pipe.Read(payload, kRawTransferTimeoutMs, &rawStop_);
        if (!read.Ok() || read.bytes != payload.size()) {
            pipe.Disconnect(0, nullptr);
            return;
        }
    }
    // Read before Answer; Answer then applies any scripted status or payload to the response.
    const ScriptedAnswer script = ScriptFor(header.messageType).value_or(ScriptedAnswer{});
    ipc::ControlResponse response = Answer(header, payload);
    switch (script.kind) {
        case Kind::NoAnswer:
            // The request stays in the journal, but nothing is written.
            pipe.Disconnect(0, nullptr);
            return;
        case Kind::Stall:
            // Holds the connection for stallMs, or until the raw stop signal, then closes it
            // unanswered.
            rawStop_.Wait(script.stallMs);
            pipe.Disconnect(0, nullptr);
            return;
        case Kind::OtherRequestId:
            // Unsigned arithmetic, so a request id of 0xFFFFFFFF wraps to 0.
            response.header.requestId += 1;
            break;
        case Kind::OtherType:
            // Picks one of the two status types so that the answer's type always differs from the
            // request's.
            response.header.messageType =
                header.messageType == Type::GetAgentStatus ? Type::GetAgentConfiguration : Type::GetAgentStatus;
            break;
        case Kind::Partial:
        case Kind::Answer:
            break;
    }
    const auto responseHeader = ipc::EncodeFrameHeader(response.header);
    if (script.kind == Kind::Partial) {
        // Writes only the first partialBytes of the header, capped at its size, and never the
        // payload. A value of 0 writes nothing.
        if (script.partialBytes > 0)
            pipe.Write(std::span(responseHeader).first(std::min(script.partialBytes, responseHeader.size())),
                       kRawTransferTimeoutMs, nullptr);
    } else if (pipe.Write(responseHeader, kRawTransferTimeoutMs, nullptr).Ok() && !response.payload.empty()) {
        pipe.Write(response.payload, kRawTransferTimeoutMs, nullptr);
    }
    pipe.Disconnect(kRawDrainMs, &rawStop_);
}

}  // namespace qvsky::tools
