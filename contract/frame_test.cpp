/*
 * Pins the frame header codec to fixed byte strings. One response header is checked in both
 * directions, and the default header is checked as bytes. Out-of-range field values must survive
 * decoding, and any length other than 24 must be refused without touching the output.
 */
#include "contract/frame.h"

#include <gtest/gtest.h>

#include "contract/testing/wire_bytes.h"

namespace qvsky::agent_contract::windows_ipc {
namespace {

using agent_contract::testing_support::Bytes;
using agent_contract::testing_support::Hex;

// A Failed answer to GetAgentStatus: every field at its own offset, magic "QVSA" stored reversed.
const Bytes kResponseHeader = Hex("41535651 0600 0200 0200 0201 44332211 56000000 0500 0000");

// kResponseHeader holds this header. reserved1 0x0102 goes on the wire as 02 01, requestId
// 0x11223344 as 44332211, payloadLength 86 as 56000000, and Failed as 0500.
FrameHeader ResponseHeader() {
    FrameHeader header;
    header.kind = FrameKind::Response;
    header.messageType = AgentMessageType::GetAgentStatus;
    header.reserved1 = 0x0102;
    header.requestId = 0x11223344;
    header.payloadLength = 86;
    header.status = FrameStatus::Failed;
    return header;
}

TEST(FrameTest, GoldenHeader) {
    const auto bytes = EncodeFrameHeader(ResponseHeader());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), kResponseHeader);

    FrameHeader decoded;
    ASSERT_TRUE(DecodeFrameHeader(kResponseHeader, decoded));
    // Equality after decoding shows that the encoder and decoder use the same offset and width for
    // every field.
    EXPECT_EQ(decoded, ResponseHeader());
}

TEST(FrameTest, DefaultHeaderCarriesMagicAndVersion) {
    const auto bytes = EncodeFrameHeader(FrameHeader{});
    // A default header is a Request (1) for Ping (1), so kind and messageType both show as 0100
    // after the magic and version 6.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Hex("41535651 0600 0100 0100 0000 00000000 00000000 0000 0000"));
}

// The header keeps whatever a peer sent, so that the receiver can answer BadRequest with it.
TEST(FrameTest, DecodeKeepsValuesOutsideTheEnumerations) {
    FrameHeader decoded;
    // Here 0700 is kind 7, 1600 is messageType 22 and 0600 is status 6, all outside the declared
    // enumerators.
    ASSERT_TRUE(DecodeFrameHeader(Hex("FFFFFFFF FFFF 0700 1600 FFFF FFFFFFFF FFFFFFFF 0600 FFFF"), decoded));
    EXPECT_EQ(decoded.magic, 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint16_t>(decoded.kind), 7);
    EXPECT_EQ(static_cast<uint16_t>(decoded.messageType), 22);
    EXPECT_EQ(static_cast<uint16_t>(decoded.status), 6);
    EXPECT_EQ(decoded.payloadLength, 0xFFFFFFFFu);
    EXPECT_EQ(decoded.reserved2, 0xFFFF);
}

TEST(FrameTest, DecodeNeedsExactly24Bytes) {
    FrameHeader decoded = ResponseHeader();
    Bytes shorter(kResponseHeader.begin(), kResponseHeader.end() - 1);
    Bytes longer = kResponseHeader;
    longer.push_back(0);
    EXPECT_FALSE(DecodeFrameHeader(shorter, decoded));
    EXPECT_FALSE(DecodeFrameHeader(longer, decoded));
    // None of the three lengths is accepted, and the header keeps the value it had before the
    // calls.
    EXPECT_FALSE(DecodeFrameHeader({}, decoded));
    EXPECT_EQ(decoded, ResponseHeader());
}

}  // namespace
}  // namespace qvsky::agent_contract::windows_ipc
