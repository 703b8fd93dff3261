/*
 * Checks the exact wire bytes of the primitive writers and the bounds on sized writes, including
 * that a refused write leaves the sequence at its earlier size.
 */
#include "contract/payload_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "contract/testing/wire_bytes.h"

namespace qvsky::agent_contract {
namespace {

using testing_support::Hex;

TEST(PayloadWriterTest, Primitives) {
    PayloadBytes sequence;
    EXPECT_TRUE(WritePayloadU32(sequence, 0x01020304));
    // -2 as two's-complement bits is 0xFFFFFFFFFFFFFFFE, written low byte first: FE, then seven FF
    // bytes.
    EXPECT_TRUE(WritePayloadU64(sequence, static_cast<uint64_t>(int64_t{-2})));
    EXPECT_TRUE(WritePayloadBool(sequence, true));
    EXPECT_TRUE(WritePayloadBool(sequence, false));
    EXPECT_TRUE(WritePayloadString(sequence, "ab"));
    // The text "ab" becomes a four-byte length of 2 followed by 61 62.
    EXPECT_EQ(sequence, Hex("04030201 FEFFFFFFFFFFFFFF 01 00 02000000 6162"));
}

struct BoundCase {
    const char* name;
    size_t existing;  // bytes already in the sequence
    size_t text;      // text length
    size_t limit;     // 0: WritePayloadString
    bool written;
};

class TextBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(TextBoundTest, RefusesWhatPassesABound) {
    const BoundCase& c = GetParam();
    // Prefilling the sequence makes the limit apply to the sequence as a whole, not only to the
    // new field.
    PayloadBytes sequence(c.existing, 0xAA);
    const std::string text(c.text, 't');
    const bool written =
        c.limit == 0 ? WritePayloadString(sequence, text) : WritePayloadStringLimited(sequence, text, c.limit);
    EXPECT_EQ(written, c.written);
    // A written text adds its four-byte length plus its bytes, and a refused one must add nothing.
    EXPECT_EQ(sequence.size(), c.written ? c.existing + 4 + c.text : c.existing);
}

// FillsThePayload is 61436 existing + 4 + 4096 = 65536 exactly, and OneBytePastThePayload starts
// one byte later and reaches 65537. FillsTheLimit is 10 + 4 + 6 = 20 against a limit of 20, while
// OnePastTheLimit reaches 21. SequenceAlreadyPastThePayload fails the size <= limit test even with
// an empty text. A limit of 0 selects WritePayloadString.
INSTANTIATE_TEST_SUITE_P(Table, TextBoundTest,
                         testing::Values(BoundCase{"TextAt4096", 0, 4096, 0, true},
                                         BoundCase{"TextAt4097", 0, 4097, 0, false},
                                         BoundCase{"FillsThePayload", 65536 - 4100, 4096, 0, true},
                                         BoundCase{"OneBytePastThePayload", 65536 - 4099, 4096, 0, false},
                                         BoundCase{"SequenceAlreadyPastThePayload", 65537, 0, 0, false},
                                         BoundCase{"FillsTheLimit", 10, 6, 20, true},
                                         BoundCase{"OnePastTheLimit", 11, 6, 20, false},
                                         BoundCase{"LimitedTextAt4097", 0, 4097, 100000, false},
                                         BoundCase{"TextLongerThanTheLimit", 0, 30, 20, false}),
                         [](const testing::TestParamInfo<BoundCase>& param) { return std::string(param.param.name); });

TEST(PayloadWriterTest, BlockHasNoTextBoundOnlyItsLimit) {
    // 5000 bytes exceeds the 4096 text bound, showing that a block is bounded only by its limit.
    const PayloadBytes record(5000, 0x55);
    PayloadBytes sequence;
    // 4 + 5000 = 5004 fits exactly. A limit of 5003 is one byte short, and nothing is appended.
    EXPECT_TRUE(WritePayloadBlock(sequence, record, 5004));
    EXPECT_EQ(sequence.size(), 5004u);
    sequence.clear();
    EXPECT_FALSE(WritePayloadBlock(sequence, record, 5003));
    EXPECT_TRUE(sequence.empty());
}

}  // namespace
}  // namespace qvsky::agent_contract
