/*
 * Tests the cursor contract of the payload readers: a failed read leaves the cursor unmoved,
 * except for a refused bool, and sized reads check their length against the bound before looking
 * for the bytes.
 */
#include "contract/payload_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "contract/testing/wire_bytes.h"

namespace qvsky::agent_contract {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Join;
using testing_support::LongText;

TEST(PayloadReaderTest, CursorPastTheRangeReadsNothing) {
    const Bytes bytes = Hex("01020304");
    // Cursor 5 lies past the four-byte range, which exercises the first half of the bounds check.
    size_t cursor = 5;
    uint32_t value = 0;
    EXPECT_FALSE(ReadPayloadU32(bytes, cursor, value));
    EXPECT_EQ(cursor, 5u);
    // From offset 1 only three bytes remain, one short of a u32.
    cursor = 1;
    EXPECT_FALSE(ReadPayloadU32(bytes, cursor, value));
    EXPECT_EQ(cursor, 1u);
    PayloadView taken;
    // SIZE_MAX would overflow cursor + count, and the remainder comparison refuses it.
    EXPECT_FALSE(TakePayloadBytes(bytes, cursor, SIZE_MAX, taken));
    EXPECT_EQ(cursor, 1u);
}

TEST(PayloadReaderTest, TextLengthIsCheckedBeforeTheBytes) {
    const Bytes atBound = LongText(4096, 'a');
    size_t cursor = 0;
    std::string text;
    ASSERT_TRUE(ReadPayloadString(atBound, cursor, text));
    EXPECT_EQ(text, std::string(4096, 'a'));
    // The cursor lands exactly at the end, after 4 length bytes and 4096 text bytes.
    EXPECT_EQ(cursor, atBound.size());

    const Bytes pastBound = LongText(4097, 'a');
    cursor = 0;
    EXPECT_FALSE(ReadPayloadString(pastBound, cursor, text));
    EXPECT_EQ(cursor, 0u);
    // A length far beyond the bytes present fails without reading (or reserving) them.
    cursor = 0;
    // The length 0xFFFFFFFF is above 4096, so the bound refuses it before the 16 bytes present are
    // considered.
    EXPECT_FALSE(ReadPayloadString(Join({Hex("FFFFFFFF"), Bytes(16, 'a')}), cursor, text));
}

TEST(PayloadReaderTest, BoolMovesPastARefusedByte) {
    const Bytes bytes = Hex("01 02");
    size_t cursor = 0;
    bool value = false;
    EXPECT_TRUE(ReadPayloadBool(bytes, cursor, value));
    EXPECT_TRUE(value);
    EXPECT_FALSE(ReadPayloadBool(bytes, cursor, value));
    // The byte 02 is consumed even though it is refused, so the cursor reaches 2.
    EXPECT_EQ(cursor, 2u);
    EXPECT_FALSE(ReadPayloadBool(bytes, cursor, value));
    // At the end there is no byte left to take, so this failure leaves the cursor unmoved.
    EXPECT_EQ(cursor, 2u);
}

TEST(PayloadReaderTest, BlockIsBoundedByThePayloadSize) {
    size_t cursor = 0;
    PayloadView block;
    const Bytes framed = Hex("03000000 AABBCC");
    ASSERT_TRUE(ReadPayloadBlock(framed, cursor, block));
    EXPECT_EQ(Bytes(block.begin(), block.end()), Hex("AABBCC"));
    // Little-endian 01 00 01 00 is 0x00010001, one past the 65536 bound. The resize supplies every
    // byte, so only the bound can refuse.
    Bytes oversized = Hex("01000100");  // 65537
    oversized.resize(4 + 65537);
    cursor = 0;
    EXPECT_FALSE(ReadPayloadBlock(oversized, cursor, block));
}

}  // namespace
}  // namespace qvsky::agent_contract
