/*
 * Converts the frame header to and from its 24 wire bytes, placing each field at the same offset
 * in both directions through the shared little-endian helpers. Encoding always yields exactly
 * kFrameHeaderSize bytes. Decoding accepts only that length and copies every field as it stands,
 * leaving any check of magic, version or enum values to the caller.
 */
#include "contract/frame.h"

#include "contract/little_endian.h"

namespace qvsky::agent_contract::windows_ipc {

// Every field sits at a fixed offset, so both directions go straight to it.
std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header) {
    std::array<uint8_t, kFrameHeaderSize> bytes{};
    // put stores the low `width` bytes of a value, so version 6 at offset 4 becomes 06 00; enum
    // fields are cast to their uint16_t value before they go in.
    const auto put = [&bytes](size_t offset, size_t width, uint64_t value) {
        StoreLittleEndian(std::span(bytes).subspan(offset, width), value);
    };
    put(0, 4, header.magic);
    put(4, 2, header.version);
    put(6, 2, static_cast<uint16_t>(header.kind));
    put(8, 2, static_cast<uint16_t>(header.messageType));
    put(10, 2, header.reserved1);
    put(12, 4, header.requestId);
    put(16, 4, header.payloadLength);
    put(20, 2, static_cast<uint16_t>(header.status));
    put(22, 2, header.reserved2);
    return bytes;
}

bool DecodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader& header) {
    // The length is checked before any subspan, so the reads below never run past the span; on a
    // mismatch the header is left exactly as the caller passed it.
    if (bytes.size() != kFrameHeaderSize) return false;
    const auto u16 = [bytes](size_t offset) {
        return static_cast<uint16_t>(LoadLittleEndian(bytes.subspan(offset, 2)));
    };
    const auto u32 = [bytes](size_t offset) {
        return static_cast<uint32_t>(LoadLittleEndian(bytes.subspan(offset, 4)));
    };
    header.magic = u32(0);
    header.version = u16(4);
    // The casts keep values that no enumerator names, for example kind 7, so a malformed peer
    // header survives decoding.
    header.kind = static_cast<FrameKind>(u16(6));
    header.messageType = static_cast<AgentMessageType>(u16(8));
    header.reserved1 = u16(10);
    header.requestId = u32(12);
    header.payloadLength = u32(16);
    header.status = static_cast<FrameStatus>(u16(20));
    header.reserved2 = u16(22);
    return true;
}

}  // namespace qvsky::agent_contract::windows_ipc
