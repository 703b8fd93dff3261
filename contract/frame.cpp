#include "contract/frame.h"

#include "contract/payload_reader.h"

namespace qvsky::agent_contract::windows_ipc {
namespace {

void PutU16(std::array<uint8_t, kFrameHeaderSize>& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(std::array<uint8_t, kFrameHeaderSize>& bytes, size_t offset, uint32_t value) {
    PutU16(bytes, offset, static_cast<uint16_t>(value));
    PutU16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

bool ReadU16(PayloadView range, size_t& cursor, uint16_t& out) {
    PayloadView bytes;
    if (!TakePayloadBytes(range, cursor, 2, bytes)) return false;
    out = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

}  // namespace

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header) {
    std::array<uint8_t, kFrameHeaderSize> bytes{};
    PutU32(bytes, 0, header.magic);
    PutU16(bytes, 4, header.version);
    PutU16(bytes, 6, static_cast<uint16_t>(header.kind));
    PutU16(bytes, 8, static_cast<uint16_t>(header.messageType));
    PutU16(bytes, 10, header.reserved1);
    PutU32(bytes, 12, header.requestId);
    PutU32(bytes, 16, header.payloadLength);
    PutU16(bytes, 20, static_cast<uint16_t>(header.status));
    PutU16(bytes, 22, header.reserved2);
    return bytes;
}

bool DecodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader& header) {
    if (bytes.size() != kFrameHeaderSize) return false;
    FrameHeader read;
    size_t cursor = 0;
    uint16_t kind = 0, messageType = 0, status = 0;
    const bool complete = ReadPayloadU32(bytes, cursor, read.magic) && ReadU16(bytes, cursor, read.version) &&
                          ReadU16(bytes, cursor, kind) && ReadU16(bytes, cursor, messageType) &&
                          ReadU16(bytes, cursor, read.reserved1) && ReadPayloadU32(bytes, cursor, read.requestId) &&
                          ReadPayloadU32(bytes, cursor, read.payloadLength) && ReadU16(bytes, cursor, status) &&
                          ReadU16(bytes, cursor, read.reserved2);
    if (!complete) return false;
    read.kind = static_cast<FrameKind>(kind);
    read.messageType = static_cast<AgentMessageType>(messageType);
    read.status = static_cast<FrameStatus>(status);
    header = read;
    return true;
}

}  // namespace qvsky::agent_contract::windows_ipc
