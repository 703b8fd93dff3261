// A plain client of the control pipe for tests and the test tool: one request out, one answer in,
// with the request's header and payload sent as two messages (or, to test the server, as one); and
// requests whose answers are left unread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "contract/frame.h"
#include "contract/payload_limits.h"
#include "platform/pipe/pipe.h"

namespace qvsky::service::test {

namespace ipc = agent_contract::windows_ipc;

struct ControlReply {
    ipc::FrameHeader header;
    std::vector<uint8_t> payload;
};

inline ipc::FrameHeader RequestHeader(ipc::AgentMessageType type, size_t payloadSize, uint32_t requestId = 7) {
    ipc::FrameHeader header;
    header.messageType = type;
    header.requestId = requestId;
    header.payloadLength = static_cast<uint32_t>(payloadSize);
    return header;
}

// Nothing when the server gave no (whole) answer.
inline std::optional<ControlReply> ExchangeControlRequest(std::string_view pipeName, const ipc::FrameHeader& header,
                                                          std::span<const uint8_t> payload, bool asOneMessage = false,
                                                          uint32_t timeoutMs = 10'000) {
    uint32_t error = 0;
    const auto pipe = platform::ConnectToPipe(pipeName, platform::PipeDirection::Duplex, timeoutMs, error);
    if (!pipe) return std::nullopt;
    const auto headerBytes = ipc::EncodeFrameHeader(header);
    if (asOneMessage) {
        std::vector<uint8_t> message(headerBytes.begin(), headerBytes.end());
        message.insert(message.end(), payload.begin(), payload.end());
        if (!pipe->Write(message, timeoutMs, nullptr).Ok()) return std::nullopt;
    } else {
        if (!pipe->Write(headerBytes, timeoutMs, nullptr).Ok()) return std::nullopt;
        if (!payload.empty() && !pipe->Write(payload, timeoutMs, nullptr).Ok()) return std::nullopt;
    }
    std::array<uint8_t, ipc::kFrameHeaderSize> answerHeader{};
    const platform::PipeIoResult got = pipe->Read(answerHeader, timeoutMs, nullptr);
    ControlReply reply;
    if (!got.Ok() || got.bytes != answerHeader.size() || !DecodeFrameHeader(answerHeader, reply.header)) {
        return std::nullopt;
    }
    if (reply.header.payloadLength > agent_contract::kMaxPayloadSize) return std::nullopt;
    reply.payload.resize(reply.header.payloadLength);
    if (!reply.payload.empty()) {
        const platform::PipeIoResult body = pipe->Read(reply.payload, timeoutMs, nullptr);
        if (!body.Ok() || body.bytes != reply.payload.size()) return std::nullopt;
    }
    return reply;
}

// `count` connections, each holding a whole request of `type` (no payload) whose answer is left
// unread; fewer when a connection or its request failed. The first such failure ends the attempts,
// unless pastRefusals: then each of the `count` is tried, since a server refuses a session over its
// bound by closing the connection, which may come before the request is written.
inline std::vector<std::unique_ptr<platform::PipeConnection>> OpenUnreadRequests(std::string_view pipeName,
                                                                                 ipc::AgentMessageType type,
                                                                                 size_t count,
                                                                                 bool pastRefusals = false) {
    const auto header = ipc::EncodeFrameHeader(RequestHeader(type, 0));
    std::vector<std::unique_ptr<platform::PipeConnection>> pipes;
    for (size_t i = 0; i < count; ++i) {
        uint32_t error = 0;
        auto pipe = platform::ConnectToPipe(pipeName, platform::PipeDirection::Duplex, 10'000, error);
        if (pipe && pipe->Write(header, 1000, nullptr).Ok()) {
            pipes.push_back(std::move(pipe));
        } else if (!pastRefusals) {
            break;
        }
    }
    return pipes;
}

}  // namespace qvsky::service::test
