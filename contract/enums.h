// Enumerations carried inside agent-contract records; all travel as u32 on the wire.
#pragma once

#include <cstdint>

namespace qvsky::agent_contract {

enum class ProtectionState : uint32_t {
    Unknown = 0,
    Protected = 1,
    NotProtected = 2,
    Starting = 3,
    Stopping = 4,
    Degraded = 5,
    Paused = 6,
};

enum class SyncState : uint32_t {
    Idle = 0,
    Running = 1,
    Succeeded = 2,
    Failed = 3,
};

enum class UpdateState : uint32_t {
    Unknown = 0,
    Checking = 1,
    Current = 2,
    Available = 3,
    Downloading = 4,
    Ready = 5,
    Failed = 6,
};

enum class BlockDirection : uint32_t {
    Unknown = 0,
    Inbound = 1,
    Outbound = 2,
};

// The service only ever writes None or Present; ComputeFailed is kept by readers and normalisation
// so that a client that learnt it from elsewhere does not lose it.
enum class DeviceIdentityState : uint32_t {
    None = 0,
    Present = 1,
    ComputeFailed = 2,
};

// 2 is reserved and never sent.
enum class AgentEventKind : uint32_t {
    StatusUpdated = 0,
    ProtectionStateChanged = 1,
    SettingsUpdated = 3,
    ProtectionUpdateStarted = 4,
    ProtectionUpdateCompleted = 5,
    ProtectionUpdateFailed = 6,
    ConnectionBlocked = 7,
    ServiceStopping = 8,
    LogEntryAdded = 9,
};

// Bits of an event's section mask; 0x08 is reserved and never set.
enum class AgentEventSection : uint32_t {
    BlockNotice = 0x01,
    Status = 0x02,
    Configuration = 0x04,
    Statistics = 0x10,
    LogEntry = 0x20,
};

}  // namespace qvsky::agent_contract
