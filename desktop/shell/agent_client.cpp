/*
 * Implements the desktop side of the agent pipes. Every query or change goes through
 * SendControlRequest, which opens a fresh control connection, writes the request header and
 * payload, checks the answer header against the request and then reads the answer payload. Query
 * turns anything but an Ok answer into nothing, so the readers fall back to defaults, while Change
 * turns it into an exception carrying one of the fixed texts. Events come from the event channel,
 * which is started whenever the subscriber map is non-empty and stopped when it empties; each
 * event is normalised once and handed to a copy of that map.
 */
#include "desktop/shell/agent_client.h"

#include <array>
#include <stdexcept>

#include "contract/list_decoders.h"
#include "contract/normalizers.h"
#include "contract/payload_limits.h"
#include "contract/pipe_names.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"
#include "contract/request_encoders.h"
#include "platform/service_control/service_control.h"
#include "service/common/settings/client_description.h"
#include "service/common/settings/computer_identity.h"

namespace qvsky::agent_contract {
namespace {

namespace ipc = windows_ipc;
using Type = ipc::AgentMessageType;

// The service whose process must serve the pipes by default, and the version that fallback
// statuses report.
constexpr char kServiceName[] = "QVSkyAPI";
constexpr char kAgentVersion[] = "4.0.6.0";
// The diagnostics text used when the service gives no answer or an empty one.
constexpr char kFallbackDiagnostics[] =
    "QV Skyrampart Support Diagnostics\n"
    "agent.available=false\n"
    "statusText=Agent control channel unavailable\n";

// Empty seams are filled in order, acceptedServer before connector. This order matters because the
// default connector captures acceptedServer by value and would otherwise hold an empty query. The
// default acceptedServer asks the service control facility each time it runs, not once.
AgentClientSeams WithDefaults(AgentClientSeams seams) {
    if (seams.controlPipeName.empty()) seams.controlPipeName = kControlPipeName;
    if (seams.eventPipeName.empty()) seams.eventPipeName = kEventPipeName;
    if (!seams.acceptedServer) {
        seams.acceptedServer = [] {
            return platform::QueryServiceProcessId(platform::SystemServiceControl(), kServiceName);
        };
    }
    if (!seams.identityProvider) seams.identityProvider = [] { return service::GetComputerIdentity(); };
    if (!seams.connector) {
        seams.connector = [accepted = seams.acceptedServer](std::string_view name, platform::PipeDirection direction,
                                                            uint32_t waitMs, uint32_t& error) {
            return platform::ConnectToPipeServedBy(name, direction, waitMs, accepted, error);
        };
    }
    return seams;
}

// The answer header's tests, in their order; the first that fails ends the exchange.
bool IsAnswerTo(const ipc::FrameHeader& answer, Type type, uint32_t requestId) {
    // The magic, version, kind, type range, status range and length bound are all tested before
    // the type and id are compared with this request. The length bound also caps the payload
    // buffer that SendControlRequest allocates.
    const auto messageType = static_cast<uint16_t>(answer.messageType);
    return answer.magic == ipc::kFrameMagic && answer.version == ipc::kFrameVersion &&
           answer.kind == ipc::FrameKind::Response && messageType >= 1 && messageType <= 21 &&
           static_cast<uint16_t>(answer.status) <= 5 && answer.payloadLength <= kMaxPayloadSize &&
           answer.messageType == type && answer.requestId == requestId;
}

PayloadBytes BoolPayload(bool value) { return PayloadBytes{static_cast<uint8_t>(value ? 1 : 0)}; }

// A failed query or an undecodable list yields an empty vector, never a partial one. Each decoded
// record is then moved through the normaliser and replaced in place.
template <typename Record>
std::vector<Record> DecodeListOrEmpty(const std::optional<std::vector<uint8_t>>& payload,
                                      bool (*decode)(PayloadView, std::vector<Record>&), Record (*normalize)(Record)) {
    std::vector<Record> records;
    if (!payload || !decode(*payload, records)) return {};
    for (Record& record : records) record = normalize(std::move(record));
    return records;
}

}  // namespace

// seams_ is declared before eventChannel, so WithDefaults has filled it before eventChannel reads
// its pipe name, connector and timings.
WindowsAgentClient::WindowsAgentClient(const std::u16string& name, AgentClientSeams seams)
    : seams_(WithDefaults(std::move(seams))),
      eventChannel(seams_.eventPipeName, seams_.connector, seams_.eventTimings),
      agentName(service::WideToUtf8(name)) {
    // A throwing identity provider does not fail construction: it leaves an empty identity marked
    // ComputeFailed, and FallbackStatus copies whichever state results.
    try {
        deviceIdentity = seams_.identityProvider();
        deviceIdentityState = DeviceIdentityState::Present;
    } catch (...) {
        deviceIdentity.clear();
        deviceIdentityState = DeviceIdentityState::ComputeFailed;
    }
}

// Stops the event reader while the subscriber map and the mutex that DispatchEvent uses still
// exist.
WindowsAgentClient::~WindowsAgentClient() { eventChannel.Stop(); }

uint32_t WindowsAgentClient::NextRequestId() {
    // fetch_add wraps past UINT32_MAX to 0, and the loop skips that value. With the counter at
    // 0xFFFFFFFF, this call returns 0xFFFFFFFF; the next call draws 0, discards it and returns 1.
    uint32_t id = nextRequestId.fetch_add(1);
    while (id == 0) id = nextRequestId.fetch_add(1);
    return id;
}

bool WindowsAgentClient::SendControlRequest(Type type, uint32_t requestId, std::span<const uint8_t> payload,
                                            ControlResponseFrame& response) {
    // An oversize payload is refused before any connection is made.
    if (payload.size() > kMaxPayloadSize) return false;
    uint32_t error = 0;
    // Each exchange opens its own connection, which is closed when pipe goes out of scope on every
    // return path.
    const std::unique_ptr<platform::PipeConnection> pipe =
        seams_.connector(seams_.controlPipeName, platform::PipeDirection::Duplex, kInstanceWaitMs, error);
    if (!pipe) return false;

    ipc::FrameHeader request;
    request.kind = ipc::FrameKind::Request;
    request.messageType = type;
    request.requestId = requestId;
    request.payloadLength = static_cast<uint32_t>(payload.size());
    const auto requestHeader = ipc::EncodeFrameHeader(request);
    if (!platform::SendPipeBytes(*pipe, requestHeader, kTransferTimeoutMs) ||
        !platform::SendPipeBytes(*pipe, payload, kTransferTimeoutMs)) {
        return false;
    }
    std::array<uint8_t, ipc::kFrameHeaderSize> answerHeader{};
    ipc::FrameHeader answer;
    if (!platform::ReceivePipeBytes(*pipe, answerHeader, kTransferTimeoutMs) ||
        !ipc::DecodeFrameHeader(answerHeader, answer) || !IsAnswerTo(answer, type, requestId)) {
        return false;
    }
    // The header is stored before the payload is read, so after a false return the response may
    // hold the header and an incomplete payload.
    response.header = answer;
    response.payload.assign(answer.payloadLength, 0);
    return platform::ReceivePipeBytes(*pipe, response.payload, kTransferTimeoutMs);
}

std::optional<std::vector<uint8_t>> WindowsAgentClient::Query(Type type, std::span<const uint8_t> payload) {
    ControlResponseFrame response;
    // A transport failure and a non-Ok status both become nothing, so callers cannot tell them
    // apart and simply use their fallbacks.
    if (!SendControlRequest(type, NextRequestId(), payload, response) ||
        response.header.status != ipc::FrameStatus::Ok) {
        return std::nullopt;
    }
    return std::move(response.payload);
}

void WindowsAgentClient::Change(Type type, std::span<const uint8_t> payload) {
    ControlResponseFrame response;
    // No well-formed answer, or any status other than Ok, AccessDenied and Failed, raises the same
    // channel-unavailable text; only an explicit refusal or failure from the service raises a
    // distinct text.
    if (!SendControlRequest(type, NextRequestId(), payload, response)) {
        throw std::runtime_error(kAgentControlChannelUnavailable);
    }
    switch (response.header.status) {
        case ipc::FrameStatus::Ok:
            return;
        case ipc::FrameStatus::AccessDenied:
            throw std::runtime_error(kAgentRefusedChange);
        case ipc::FrameStatus::Failed:
            throw std::runtime_error(kAgentChangeNotApplied);
        default:
            throw std::runtime_error(kAgentControlChannelUnavailable);
    }
}

AgentStatus WindowsAgentClient::FallbackStatus() const {
    // Default status values plus the unavailable text and the locally known name, version and
    // identity, so these still show without the service.
    AgentStatus status;
    status.statusText = kAgentControlChannelUnavailable;
    status.platformAgentName = agentName;
    status.agentVersion = kAgentVersion;
    status.deviceIdentity = deviceIdentity;
    status.deviceIdentityState = deviceIdentityState;
    return status;
}

AgentStatus WindowsAgentClient::GetStatus() {
    const auto payload = Query(Type::GetAgentStatus, {});
    AgentStatus status;
    // An Ok answer that does not decode is treated the same as no answer.
    if (!payload || !DecodeAgentStatus(*payload, status)) return FallbackStatus();
    return status;
}

std::optional<AgentConfiguration> WindowsAgentClient::QueryConfiguration() {
    const auto payload = Query(Type::GetAgentConfiguration, {});
    AgentConfiguration configuration;
    if (!payload || !DecodeAgentConfiguration(*payload, configuration)) return std::nullopt;
    return configuration;
}

AgentConfiguration WindowsAgentClient::GetConfiguration() {
    return QueryConfiguration().value_or(AgentConfiguration{});
}

void WindowsAgentClient::SetConfiguration(const AgentConfiguration& configuration) {
    // The credential is checked after normalisation, so an oversize credential gets its own error
    // before any I/O. An empty encoding is reported as channel-unavailable.
    if (NormalizeAgentConfiguration(configuration).clientCredential.size() > kMaxTextSize) {
        throw std::runtime_error(kConfigurationExceedsIpcBounds);
    }
    const PayloadBytes payload = EncodeAgentConfiguration(configuration);
    if (payload.empty()) throw std::runtime_error(kAgentControlChannelUnavailable);
    Change(Type::SetAgentConfiguration, payload);
}

void WindowsAgentClient::SetDisplayPreferences(const DesktopDisplayPreferences& preferences) {
    const PayloadBytes payload = EncodeDesktopDisplayPreferences(preferences);
    if (payload.empty()) throw std::runtime_error(kAgentControlChannelUnavailable);
    Change(Type::SetDisplayPreferences, payload);
}

void WindowsAgentClient::SetProtectionPause(int64_t deadlineUnixSeconds) {
    PayloadBytes payload;
    // Any negative deadline is sent as -1 (for example -5 goes out as -1); 0 and positive
    // deadlines go out unchanged.
    WritePayloadI64(payload, deadlineUnixSeconds < 0 ? -1 : deadlineUnixSeconds);
    Change(Type::SetProtectionPause, payload);
}

void WindowsAgentClient::SetProtectionEnabled(bool enabled) {
    Change(Type::SetProtectionEnabled, BoolPayload(enabled));
}

bool WindowsAgentClient::IsServiceAutostartEnabled() {
    const auto payload = Query(Type::GetServiceAutostart, {});
    bool automatic = false;
    // Answers false unless an Ok answer decodes to true, so no answer reads as disabled.
    return payload && DecodePayloadBool(*payload, automatic) && automatic;
}

void WindowsAgentClient::SetServiceAutostart(bool enabled) { Change(Type::SetServiceAutostart, BoolPayload(enabled)); }

void WindowsAgentClient::RequestSync() { Change(Type::RequestSync, {}); }

StatisticsSnapshot WindowsAgentClient::GetStatistics() {
    const auto payload = Query(Type::GetStatistics, {});
    StatisticsSnapshot statistics;
    // On failure this answers the default snapshot, whose zero fetchedAtUnixSeconds marks that
    // nothing was fetched.
    if (!payload || !DecodeStatisticsSnapshot(*payload, statistics)) return {};
    return statistics;
}

std::vector<BlockedConnectionRecord> WindowsAgentClient::GetRecentBlockedConnections(unsigned maxCount) {
    return DecodeListOrEmpty(Query(Type::GetRecentBlockedConnections, EncodeMaxCountPayload(maxCount)),
                             &DecodeBlockedConnectionList, &NormalizeBlockedConnectionRecord);
}

std::vector<BlockedConnectionRecord> WindowsAgentClient::GetBlockHistory(unsigned maxCount) {
    return DecodeListOrEmpty(Query(Type::GetBlockHistory, EncodeMaxCountPayload(maxCount)),
                             &DecodeBlockedConnectionList, &NormalizeBlockedConnectionRecord);
}

std::vector<LogEntry> WindowsAgentClient::GetLogEntries(unsigned maxCount) {
    return DecodeListOrEmpty(Query(Type::GetLogEntries, EncodeMaxCountPayload(maxCount)), &DecodeLogEntryList,
                             &NormalizeLogEntry);
}

std::vector<ActiveQuarantineRecord> WindowsAgentClient::GetActiveQuarantines(unsigned maxCount) {
    return DecodeListOrEmpty(Query(Type::GetActiveQuarantines, EncodeMaxCountPayload(maxCount)),
                             &DecodeActiveQuarantineList, &NormalizeActiveQuarantineRecord);
}

std::string WindowsAgentClient::GetSupportDiagnostics() {
    const auto payload = Query(Type::GetSupportDiagnostics, {});
    // An Ok answer with an empty payload also falls back; otherwise the payload bytes become the
    // text unchanged.
    if (!payload || payload->empty()) return kFallbackDiagnostics;
    return std::string(payload->begin(), payload->end());
}

bool WindowsAgentClient::IsEventChannelConnected() { return eventChannel.IsConnected(); }

uint64_t WindowsAgentClient::SubscribeEvents(AgentEventCallback callback) {
    // Tokens start at 1 and rise by one per subscription.
    const uint64_t token = nextSubscriptionToken.fetch_add(1);
    {
        const std::lock_guard lock(subscribersMutex);
        subscribers.emplace(token, std::move(callback));
    }
    // Called outside the lock because UpdateEventThread takes subscribersMutex itself.
    UpdateEventThread();
    return token;
}

void WindowsAgentClient::UnsubscribeEvents(uint64_t token) {
    {
        const std::lock_guard lock(subscribersMutex);
        subscribers.erase(token);
    }
    UpdateEventThread();
}

// The count is read under the lock and acted on after the lock is released. Start is called every
// time this runs with a non-empty map; Stop is called once the map is empty.
void WindowsAgentClient::UpdateEventThread() {
    size_t count = 0;
    {
        const std::lock_guard lock(subscribersMutex);
        count = subscribers.size();
    }
    if (count == 0) {
        eventChannel.Stop();
    } else {
        eventChannel.Start([this](const AgentEvent& event) { DispatchEvent(event); });
    }
}

void WindowsAgentClient::DispatchEvent(const AgentEvent& event) {
    const AgentEvent normal = NormalizeAgentEvent(event);
    // Callbacks run on a copy taken under the lock, so they run without the mutex held and may
    // themselves subscribe or unsubscribe. A callback removed after the copy was taken still
    // receives this event.
    std::unordered_map<uint64_t, AgentEventCallback> copy;
    {
        const std::lock_guard lock(subscribersMutex);
        copy = subscribers;
    }
    for (const auto& [token, callback] : copy) {
        if (callback) callback(normal);
    }
}

}  // namespace qvsky::agent_contract
