// The 24-byte header written ahead of every payload on both agent pipes, and what it carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qvsky::agent_contract::windows_ipc {

inline constexpr uint32_t kFrameMagic = 0x51565341;  // "QVSA" read from the most significant byte
inline constexpr uint16_t kFrameVersion = 6;
inline constexpr size_t kFrameHeaderSize = 24;

enum class FrameKind : uint16_t {
    Request = 1,
    Response = 2,
    Event = 3,
};

// 4 is never used; a request whose status is above 5 is malformed.
enum class FrameStatus : uint16_t {
    Ok = 0,
    NotSupported = 1,
    BadRequest = 2,
    AccessDenied = 3,
    Failed = 5,
};

// 5, 6, 15 and 21 are reserved and answered NotSupported.
enum class AgentMessageType : uint16_t {
    Ping = 1,
    GetAgentStatus = 2,
    GetAgentConfiguration = 3,
    SetAgentConfiguration = 4,
    SetProtectionEnabled = 7,
    GetServiceAutostart = 8,
    SetServiceAutostart = 9,
    RequestSync = 10,
    GetStatistics = 11,
    GetRecentBlockedConnections = 12,
    GetBlockHistory = 13,
    EventNotification = 14,
    GetLogEntries = 16,
    GetActiveQuarantines = 17,
    GetSupportDiagnostics = 18,
    SetDisplayPreferences = 19,
    SetProtectionPause = 20,
};

// Fields may hold any value read off a pipe; checking them is the receiver's job.
struct FrameHeader {
    uint32_t magic = kFrameMagic;
    uint16_t version = kFrameVersion;
    FrameKind kind = FrameKind::Request;
    AgentMessageType messageType = AgentMessageType::Ping;
    uint16_t reserved1 = 0;  // 0 from requesters; a response repeats the request's value
    uint32_t requestId = 0;
    uint32_t payloadLength = 0;
    FrameStatus status = FrameStatus::Ok;
    uint16_t reserved2 = 0;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// An answer on the control pipe: the header travels as one message, a non-empty payload as the next.
struct ControlResponse {
    FrameHeader header{.kind = FrameKind::Response};
    FrameStatus status = FrameStatus::Ok;
    std::vector<uint8_t> payload;

    friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header);

// True only for exactly 24 bytes; the fields are taken as they stand.
bool DecodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader& header);

}  // namespace qvsky::agent_contract::windows_ipc
