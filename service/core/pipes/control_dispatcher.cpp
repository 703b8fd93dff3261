/*
 * Answers one control-pipe request. DispatchControlRequest first checks the header, that the
 * payload length matches it, and that it fits kMaxPayloadSize. Dispatch then picks the operation
 * by message type, checks the payload shape that type needs, calls the operation and encodes its
 * result into an Answer. BuildControlResponse wraps the status and payload in a response header
 * copied from the request. A malformed payload gives BadRequest before any operation is looked at,
 * a missing operation gives Failed, and WithMissingComponentDefaults can fill missing operations
 * beforehand so they answer neutral values instead.
 */
#include "service/core/pipes/control_dispatcher.h"

#include <algorithm>

#include "contract/list_encoders.h"
#include "contract/little_endian.h"
#include "contract/payload_limits.h"
#include "contract/payload_reader.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"

namespace qvsky::service {
namespace {

using namespace agent_contract;
using ipc::AgentMessageType;
using ipc::FrameStatus;

// Largest wire values the header check accepts. Types from 1 to 21 without a case below fall to
// the default and answer NotSupported.
constexpr uint16_t kHighestMessageType = 21;
constexpr uint16_t kHighestStatus = 5;

// Every non-Ok result is built by StatusOnly and so has an empty payload.
struct Answer {
    FrameStatus status = FrameStatus::Ok;
    std::vector<uint8_t> payload;
};

Answer StatusOnly(FrameStatus status) { return {status, {}}; }

// Maps a change operation's boolean result to Ok or Failed.
Answer OkWhen(bool done) { return StatusOnly(done ? FrameStatus::Ok : FrameStatus::Failed); }

// The payload must be exactly a four-byte little-endian count, clamped to kMaxListRecords. For
// example {10,0,0,0} gives 10, while 0xFFFFFFFF gives kMaxListRecords. Zero passes as zero.
std::optional<uint32_t> ListMaximum(std::span<const uint8_t> payload) {
    if (payload.size() != 4) return std::nullopt;
    const auto requested = static_cast<uint32_t>(LoadLittleEndian(payload));
    return std::min<uint32_t>(requested, kMaxListRecords);
}

// The records asked for, answered as a list; a non-empty result that encodes to no record is a
// failure, not an empty list.
template <typename Record, typename Encode>
Answer ListAnswer(const std::function<std::vector<Record>(uint32_t)>& operation, std::span<const uint8_t> payload,
                  Encode encode) {
    const auto maximum = ListMaximum(payload);
    if (!maximum) return StatusOnly(FrameStatus::BadRequest);
    if (!operation) return StatusOnly(FrameStatus::Failed);
    // The operation receives the clamped maximum, never the raw request.
    std::vector<Record> records = operation(*maximum);
    // An operation that returns more than it was asked for is held to the maximum.
    if (records.size() > *maximum) records.resize(*maximum);
    std::vector<uint8_t> encoded = encode(records);
    // The check reads the first four bytes as the encoded record count. If records exist but that
    // count is 0 or missing, the encoder dropped them all (a 70000-byte log message, in the
    // tests), so Failed is sent. A partial encoding with a count above 0 still answers Ok.
    if (!records.empty() && (encoded.size() < 4 || LoadLittleEndian(std::span(encoded).first(4)) == 0)) {
        return StatusOnly(FrameStatus::Failed);
    }
    return {FrameStatus::Ok, std::move(encoded)};
}

// An empty encoding is taken as an encoder failure, so Failed is sent instead of an empty payload.
Answer EncodedAnswer(std::vector<uint8_t> encoded) {
    if (encoded.empty()) return StatusOnly(FrameStatus::Failed);
    return {FrameStatus::Ok, std::move(encoded)};
}

// Any user may ask for the configuration: the credential never leaves, whatever the operation
// behind the request hands back.
AgentConfiguration WithoutCredential(AgentConfiguration configuration) {
    configuration.clientCredential.clear();
    return configuration;
}

// Each case checks its payload before checking for its operation, so a malformed request to a
// missing operation is BadRequest, not Failed. Types that take no payload refuse any byte.
Answer Dispatch(const ControlRequestHandlers& handlers, AgentMessageType type, std::span<const uint8_t> payload) {
    const bool empty = payload.empty();
    switch (type) {
        case AgentMessageType::Ping:
            return StatusOnly(empty ? FrameStatus::Ok : FrameStatus::BadRequest);
        case AgentMessageType::GetAgentStatus:
            if (!empty) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.getAgentStatus) return StatusOnly(FrameStatus::Failed);
            return EncodedAnswer(EncodeAgentStatus(handlers.getAgentStatus()));
        case AgentMessageType::GetAgentConfiguration:
            if (!empty) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.getAgentConfiguration) return StatusOnly(FrameStatus::Failed);
            // The credential is cleared after the operation returns and before encoding.
            return EncodedAnswer(EncodeAgentConfiguration(WithoutCredential(handlers.getAgentConfiguration())));
        case AgentMessageType::SetAgentConfiguration: {
            AgentConfiguration configuration;
            if (!DecodeAgentConfiguration(payload, configuration)) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.setAgentConfiguration) return StatusOnly(FrameStatus::Failed);
            return OkWhen(handlers.setAgentConfiguration(configuration));
        }
        case AgentMessageType::SetProtectionEnabled:
        case AgentMessageType::SetServiceAutostart: {
            bool value = false;
            if (!DecodePayloadBool(payload, value)) return StatusOnly(FrameStatus::BadRequest);
            // Both types take one boolean and share the decoding. The reference binds to the
            // chosen member itself.
            const auto& operation = type == AgentMessageType::SetProtectionEnabled ? handlers.setProtectionEnabled
                                                                                   : handlers.setServiceAutostart;
            if (!operation) return StatusOnly(FrameStatus::Failed);
            return OkWhen(operation(value));
        }
        case AgentMessageType::GetServiceAutostart: {
            if (!empty) return StatusOnly(FrameStatus::BadRequest);
            bool automatic = false;
            // Short-circuit: the operation runs only when present. A missing operation and a false
            // result both give Failed, and the out value is sent as one byte only on success.
            if (!handlers.getServiceAutostart || !handlers.getServiceAutostart(automatic)) {
                return StatusOnly(FrameStatus::Failed);
            }
            return {FrameStatus::Ok, {static_cast<uint8_t>(automatic ? 1 : 0)}};
        }
        case AgentMessageType::RequestSync:
            if (!empty) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.requestSync) return StatusOnly(FrameStatus::Failed);
            return OkWhen(handlers.requestSync());
        case AgentMessageType::GetStatistics:
            if (!empty) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.getStatistics) return StatusOnly(FrameStatus::Failed);
            return EncodedAnswer(EncodeStatisticsSnapshot(handlers.getStatistics(), kMaxPayloadSize));
        case AgentMessageType::GetRecentBlockedConnections:
        case AgentMessageType::GetBlockHistory:
            // Both list types share the record type and encoder; only the operation differs.
            return ListAnswer(type == AgentMessageType::GetBlockHistory ? handlers.getBlockHistory
                                                                        : handlers.getRecentBlockedConnections,
                              payload, EncodeBlockedConnectionList);
        case AgentMessageType::GetLogEntries:
            return ListAnswer(handlers.getLogEntries, payload, EncodeLogEntryList);
        case AgentMessageType::GetActiveQuarantines:
            return ListAnswer(handlers.getActiveQuarantines, payload,
                              [](const auto& records) { return EncodeActiveQuarantineList(records, kMaxPayloadSize); });
        case AgentMessageType::GetSupportDiagnostics: {
            if (!empty) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.getSupportDiagnostics) return StatusOnly(FrameStatus::Failed);
            const std::string text = handlers.getSupportDiagnostics();
            // The text must be 1 to kMaxPayloadSize bytes. With the tests' sizes, 65536 bytes is
            // sent and 65537 fails.
            if (text.empty() || text.size() > kMaxPayloadSize) return StatusOnly(FrameStatus::Failed);
            return {FrameStatus::Ok, std::vector<uint8_t>(text.begin(), text.end())};
        }
        case AgentMessageType::SetDisplayPreferences: {
            DesktopDisplayPreferences preferences;
            if (!DecodeDesktopDisplayPreferences(payload, preferences)) return StatusOnly(FrameStatus::BadRequest);
            if (!handlers.setDisplayPreferences) return StatusOnly(FrameStatus::Failed);
            return OkWhen(handlers.setDisplayPreferences(preferences));
        }
        case AgentMessageType::SetProtectionPause: {
            size_t cursor = 0;
            int64_t deadline = 0;
            // The size check comes first, so trailing bytes make a BadRequest even when a valid
            // 64-bit value could be read.
            if (payload.size() != 8 || !ReadPayloadI64(payload, cursor, deadline)) {
                return StatusOnly(FrameStatus::BadRequest);
            }
            if (!handlers.setProtectionPause) return StatusOnly(FrameStatus::Failed);
            // A refused pause is the policy's answer, not a fault.
            return StatusOnly(handlers.setProtectionPause(deadline < 0 ? -1 : deadline) ? FrameStatus::Ok
                                                                                        : FrameStatus::AccessDenied);
        }
        default:  // 5, 6, 14, 15 and 21: known numbers that the control pipe does not serve
            return StatusOnly(FrameStatus::NotSupported);
    }
}

}  // namespace

// Only empty functions are replaced, so supplied ones are kept. The pause default returns false,
// which Dispatch turns into AccessDenied rather than Failed.
ControlRequestHandlers WithMissingComponentDefaults(ControlRequestHandlers handlers) {
    // Generic lambda: assigning `fallback` converts it to the std::function type of the member it
    // fills.
    const auto fill = [](auto& operation, auto fallback) {
        if (!operation) operation = fallback;
    };
    fill(handlers.getAgentStatus, [] { return AgentStatus{}; });
    fill(handlers.getAgentConfiguration, [] { return AgentConfiguration{}; });
    fill(handlers.setAgentConfiguration, [](const AgentConfiguration&) { return false; });
    fill(handlers.setProtectionEnabled, [](bool) { return false; });
    fill(handlers.setServiceAutostart, [](bool) { return false; });
    fill(handlers.requestSync, [] { return false; });
    fill(handlers.getStatistics, [] { return StatisticsSnapshot{}; });
    fill(handlers.getRecentBlockedConnections, [](uint32_t) { return std::vector<BlockedConnectionRecord>{}; });
    fill(handlers.getBlockHistory, [](uint32_t) { return std::vector<BlockedConnectionRecord>{}; });
    fill(handlers.getLogEntries, [](uint32_t) { return std::vector<LogEntry>{}; });
    fill(handlers.getActiveQuarantines, [](uint32_t) { return std::vector<ActiveQuarantineRecord>{}; });
    fill(handlers.setDisplayPreferences, [](const DesktopDisplayPreferences&) { return false; });
    fill(handlers.setProtectionPause, [](int64_t) { return false; });
    return handlers;
}

// Type 0 is refused, and even a request must carry a status of 5 or less.
bool IsWellFormedRequestHeader(const ipc::FrameHeader& header) {
    const auto type = static_cast<uint16_t>(header.messageType);
    return header.magic == ipc::kFrameMagic && header.version == ipc::kFrameVersion &&
           header.kind == ipc::FrameKind::Request && type >= 1 && type <= kHighestMessageType &&
           static_cast<uint16_t>(header.status) <= kHighestStatus;
}

// messageType, reserved1 and requestId are copied so the caller can match the answer to its
// request. The status is written both into the header and into the response.
ipc::ControlResponse BuildControlResponse(const ipc::FrameHeader& request, FrameStatus status,
                                          std::vector<uint8_t> payload) {
    ipc::ControlResponse response;
    response.header.kind = ipc::FrameKind::Response;
    response.header.messageType = request.messageType;
    response.header.reserved1 = request.reserved1;
    response.header.requestId = request.requestId;
    response.header.payloadLength = static_cast<uint32_t>(payload.size());
    response.header.status = status;
    response.status = status;
    response.payload = std::move(payload);
    return response;
}

ipc::ControlResponse DispatchControlRequest(const ControlRequestHandlers& handlers, const ipc::FrameHeader& header,
                                            std::span<const uint8_t> payload) {
    // A bad header still gets a response that echoes its message type and request id. A payload
    // over kMaxPayloadSize is refused even when its length matches the header.
    if (!IsWellFormedRequestHeader(header) || payload.size() != header.payloadLength ||
        payload.size() > kMaxPayloadSize) {
        return BuildControlResponse(header, FrameStatus::BadRequest, {});
    }
    Answer answer = Dispatch(handlers, header.messageType, payload);
    return BuildControlResponse(header, answer.status, std::move(answer.payload));
}

}  // namespace qvsky::service
