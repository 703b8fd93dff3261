// The policy-data parser: the smallest frame, the refusals in their check order with their texts,
// and the lists of an accepted reply.
#include "service/cloud/data_processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "service/cloud/crc32.h"
#include "service/cloud/testing/policy_data_builder.h"

namespace qvsky::service {
namespace {

// The smallest valid reply: frame header, then status 1 and all else zero (CRC from Python's zlib.crc32).
constexpr uint8_t kEmptyFrame[71] = {
    0x42, 0x53, 0x56, 0x51, 0x00, 0x00, 0x39, 0x00, 0x00, 0x00, 0x78, 0x0C, 0x7B, 0xC5, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Copies the fixed 71-byte frame into a string, so each test edits its own copy.
std::string EmptyFrame() { return std::string(reinterpret_cast<const char*>(kEmptyFrame), sizeof(kEmptyFrame)); }

// Copies the value's bytes in host order, which matches the little-endian frame on the targets
// this builds for.
void PutU32(std::string& frame, size_t at, uint32_t value) { std::memcpy(frame.data() + at, &value, 4); }

// Rewrites the payload checksum after a test edited the payload.
void Reseal(std::string& frame) {
    // The checksum covers everything after the 14-byte frame header and is stored at offset 10.
    // Any payload edit needs this call, or the frame stops at the checksum check.
    PutU32(frame, 10, Crc32(reinterpret_cast<const uint8_t*>(frame.data()) + 14, frame.size() - 14));
}

// Collects the processor's log lines and clears them at each run, so a test sees only the lines of
// its last call; out persists between runs.
class Parser {
public:
    bool Run(const std::string& body) {
        lines.clear();
        return processor.ProcessBinaryDataResponse(body, out);
    }
    std::vector<std::string> lines;
    DataProcessor processor{[this](const std::string& line) { lines.push_back(line); }};
    BinaryDataOperations out;
};

// The state every refused reply must leave, and the one an empty accepted reply has.
bool IsDefault(const BinaryDataOperations& o) {
    return !o.reset && o.total == 0 && o.ipAdd.empty() && o.domainAdd.empty() && o.ipRemove.empty() &&
           o.domainRemove.empty() && o.sha256 == CacheDigest{};
}

TEST(Crc32Test, CheckValueOfTheStandardAndTheBytewiseForm) {
    // 0xCBF43926 is the published check value of this CRC for the nine digits. An empty input
    // gives the complement of the all-ones initial value, which is 0.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    // Every length and start offset around the 8-byte steps, against the plain bit-by-bit form.
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    // Offsets 0 to 7 with every length up to 64 bytes exercise the eight-byte loop, the byte tail
    // and unaligned starts.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; offset + length <= bytes.size(); ++length) {
            uint32_t crc = 0xFFFFFFFFu;
            for (size_t i = offset; i < offset + length; ++i) {
                crc ^= bytes[i];
                for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
            ASSERT_EQ(Crc32(bytes.data() + offset, length), ~crc) << offset << " " << length;
        }
    }
}

TEST(DataProcessorTest, TheSmallestFrameIsAcceptedWithEmptyLists) {
    // The test builder and the hand-written frame must agree byte for byte.
    EXPECT_EQ(testing::EncodePolicyFrame({}), EmptyFrame());
    Parser parser;
    ASSERT_TRUE(parser.Run(EmptyFrame()));
    EXPECT_TRUE(IsDefault(parser.out));
    EXPECT_EQ(parser.lines.back(),
              "DataProcessor: ProcessBinaryDataResponse: Successfully processed - Add: 0 IPs, 0 domains | Remove: 0 "
              "IPs, 0 domains");
}

// Duplicate pairs in ipRemove must survive, and the header fields total, reset and digest must
// come through unchanged.
TEST(DataProcessorTest, AcceptedReplyKeepsListsInReplyOrderAndTheHeaderFields) {
    BinaryDataOperations operations;
    operations.total = 77;
    operations.ipAdd = {{9, 1}, {2, 2}};
    operations.domainAdd = {{3, 3}};
    operations.ipRemove = {{4, 4}, {4, 4}};
    operations.domainRemove = {{5, 5}};
    operations.sha256.fill(0xAB);
    std::string frame = testing::EncodePolicyFrame(operations, 1, 0xBEEF);  // any value at offset 4
    // A reset byte of 2 is written after encoding; the edit invalidates the checksum, hence the
    // Reseal that follows.
    frame[14 + 24] = 2;                                                     // reset byte 2 counts as reset
    Reseal(frame);
    Parser parser;
    // A stale entry must be replaced, not appended to.
    parser.out.ipAdd = {{1, 1}};  // an earlier content is discarded
    ASSERT_TRUE(parser.Run(frame));
    EXPECT_TRUE(parser.out.reset);
    EXPECT_EQ(parser.out.total, 77u);
    EXPECT_EQ(parser.out.ipAdd, operations.ipAdd);
    EXPECT_EQ(parser.out.domainAdd, operations.domainAdd);
    EXPECT_EQ(parser.out.ipRemove, operations.ipRemove);
    EXPECT_EQ(parser.out.domainRemove, operations.domainRemove);
    EXPECT_EQ(parser.out.sha256, operations.sha256);
    // The header summary is logged before the digest line, which prints the 32 0xAB bytes as
    // lowercase hex.
    EXPECT_EQ(parser.lines.at(0),
              "DataProcessor: ProcessBinaryDataResponse: Status=1, Total=77, Add: IPs=2, Domains=1, Remove: IPs=2, "
              "Domains=1, Reset=2");
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_EQ(parser.lines.at(1), "DataProcessor: Received entries SHA256: " + hex);
}

// Bodies are built when the case runs. Only the last lines of the log are compared, since earlier
// steps may log before the refusal.
struct RejectCase {
    const char* name;
    std::function<std::string()> body;
    std::vector<std::string> lines;  // the refusal's lines, in order, at the end of the log
};

// Writes a status and the four list counts into the empty frame at their payload offsets and
// reseals it, so the reply reaches the header checks instead of failing the checksum.
std::string WithCounts(uint32_t ipAdd, uint32_t domainAdd, uint32_t ipRemove, uint32_t domainRemove,
                       uint32_t status = 1) {
    std::string frame = EmptyFrame();
    PutU32(frame, 14, status);
    PutU32(frame, 14 + 8, ipAdd);
    PutU32(frame, 14 + 12, domainAdd);
    PutU32(frame, 14 + 16, ipRemove);
    PutU32(frame, 14 + 20, domainRemove);
    Reseal(frame);
    return frame;
}

const std::string kP = "DataProcessor: ProcessBinaryDataResponse: ";

std::vector<RejectCase> RejectCases() {
    return {
        {"Empty", [] { return std::string(); }, {kP + "Empty data received"}},
        {"SeventyBytes", [] { return EmptyFrame().substr(0, 70); }, {kP + "Data too small - 70 bytes"}},
        {"WrongMagic",
         [] {
             std::string f = EmptyFrame();
             // Changes the magic's last byte.
             f[3] = 0x52;
             return f;
         },
         {kP + "Invalid magic number", kP + "ValidateProtocolHeader failed"}},
        {"LengthOneMore",
         [] {
             std::string f = EmptyFrame();
             // Claims 58 payload bytes while 57 follow the header.
             PutU32(f, 6, 58);
             return f;
         },
         {kP + "Size mismatch - expected 58, got 57", kP + "ValidateProtocolHeader failed"}},
        {"FlippedPayloadBit",
         [] {
             std::string f = EmptyFrame();
             // Flips one payload bit without resealing, so the stored checksum stays that of the
             // unchanged frame.
             f[14 + 30] ^= 0x10;
             return f;
         },
         {kP + "Checksum mismatch - expected 0xC57B0C78, calculated 0x" +
          [] {
              std::string f = EmptyFrame();
              f[14 + 30] ^= 0x10;
              char text[16];
              // The calculated value is worked out the same way the parser does it, over the 57
              // payload bytes, and printed in uppercase hex with no leading zeros.
              std::snprintf(text, sizeof(text), "%X", Crc32(reinterpret_cast<const uint8_t*>(f.data()) + 14, 57));
              return std::string(text);
          }()}},
        {"IpAddAboveLimitBeforeStatus",
         [] { return WithCounts(5500001, 0, 0, 0, 0); },
         {kP + "IP add count exceeds block-entry limit: 5500001", kP + "ProcessResponseHeader failed"}},
        {"DomainAddAboveLimit",
         [] { return WithCounts(0, 5500001, 0, 0); },
         {kP + "Domain add count exceeds block-entry limit: 5500001", kP + "ProcessResponseHeader failed"}},
        {"IpRemoveAboveLimit",
         [] { return WithCounts(0, 0, 4294967295u, 0); },
         {kP + "IP remove count exceeds block-entry limit: 4294967295", kP + "ProcessResponseHeader failed"}},
        {"DomainRemoveAboveLimit",
         [] { return WithCounts(0, 0, 0, 5500001); },
         {kP + "Domain remove count exceeds block-entry limit: 5500001", kP + "ProcessResponseHeader failed"}},
        {"StatusZero",
         [] { return WithCounts(0, 0, 0, 0, 0); },
         {kP + "Unknown status: 0", kP + "ProcessResponseHeader failed"}},
        {"StatusTwo",
         [] { return WithCounts(0, 0, 0, 0, 2); },
         {kP + "Unknown status: 2", kP + "ProcessResponseHeader failed"}},
        {"LimitItselfPassesThenSizeFails",
         [] { return WithCounts(5500000, 0, 0, 0); },
         {kP + "Size mismatch - header says 57, expected 88000057"}},
        {"SixteenBytesAfterTheLastList",
         [] {
             BinaryDataOperations o;
             o.ipAdd = {{1, 2}};
             // One pair plus 16 extra bytes, with the length and checksum patched to match. The
             // frame says 57 + 16 + 16 = 89 while the counts allow 57 + 16 = 73, so only the size
             // check against the counts refuses it.
             std::string f = testing::EncodePolicyFrame(o) + std::string(16, '\x5A');
             PutU32(f, 6, static_cast<uint32_t>(f.size() - 14));
             Reseal(f);
             return f;
         },
         {kP + "Size mismatch - header says 89, expected 73"}},
    };
}

class DataProcessorRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DataProcessorRejectTest, IsRefusedWithItsTextAndLeavesADefaultValue) {
    Parser parser;
    // Pre-filled output proves that a refusal resets it rather than leaving it untouched.
    parser.out.total = 5;
    parser.out.ipAdd = {{1, 1}};
    EXPECT_FALSE(parser.Run(GetParam().body()));
    EXPECT_TRUE(IsDefault(parser.out));
    const auto& expected = GetParam().lines;
    // Comparing the tail lets a case list only the refusal's own lines, ending with the caller's
    // wrapper line where there is one.
    ASSERT_GE(parser.lines.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(parser.lines.end() - static_cast<std::ptrdiff_t>(expected.size()), parser.lines.end()),
        expected);
}

// Case names become test names, so they must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(CheckOrder, DataProcessorRejectTest, ::testing::ValuesIn(RejectCases()),
                         [](const ::testing::TestParamInfo<RejectCase>& c) { return std::string(c.param.name); });

TEST(DataProcessorTest, ExtractHashEntriesRefusesWhatDoesNotFit) {
    std::vector<std::string> lines;
    DataProcessor processor([&](const std::string& line) { lines.push_back(line); });
    // 89 zero bytes: a 57-byte header followed by room for exactly two 16-byte pairs.
    const uint8_t payload[32 + 57] = {};
    std::vector<_HASH_ENTRY> list = {{7, 7}};
    struct Case {
        uint32_t length, offset, count;
        std::string text;
    };
    // 2^28 entries would need 2^32 bytes, which wraps to 0 in 32 bits; 3 entries need 48 bytes
    // where 89 - 57 leaves 32.
    const Case cases[] = {
        {89, 57, 0x10000000u, "ExtractHashEntries: Count would cause size overflow: 268435456"},
        {89, 90, 1, "ExtractHashEntries: Offset 90 exceeds data size 89"},
        {89, 57, 3, "ExtractHashEntries: Insufficient data - need 48 bytes but only 32 available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(processor.ExtractHashEntries(payload, c.length, c.offset, c.count, list));
        EXPECT_EQ(lines.back(), "DataProcessor: " + c.text);
    }
    // The refused calls appended nothing to the list's one existing entry.
    EXPECT_EQ(list.size(), 1u);
    // Two pairs fill the 32 bytes exactly and are appended after the existing entry, which stays
    // first.
    EXPECT_TRUE(processor.ExtractHashEntries(payload, 89, 57, 2, list));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front(), (_HASH_ENTRY{7, 7}));
}

TEST(PolicyDataBuilderTest, RepliesFromNamesAndAddressesParseBackWithTheirDigest) {
    // The builder made with true yields a reply that sets reset, as checked below.
    const auto frame = testing::PolicyDataBuilder(true)
                           .AddIp("192.0.2.1")
                           .AddIp("2001:db8::1")
                           .AddDomain("Example.COM.")
                           .Total(3)
                           .Build();
    Parser parser;
    ASSERT_TRUE(parser.Run(frame));
    EXPECT_TRUE(parser.out.reset);
    ASSERT_EQ(parser.out.ipAdd.size(), 2u);
    EXPECT_EQ(parser.out.ipAdd[0], QvWardenHashIpv4(0xC0000201));
    // The domain is hashed lowercased and without its trailing dot, 11 bytes long.
    EXPECT_EQ(parser.out.domainAdd.at(0), QvWardenHashDomain("example.com", 11));
    testing::PolicySet expected;
    expected.ip = {parser.out.ipAdd[0], parser.out.ipAdd[1]};
    expected.domain = {parser.out.domainAdd[0]};
    // The reply's digest must equal the builder's digest of the added hashes.
    EXPECT_EQ(parser.out.sha256, testing::DigestOf(expected));
    // An incomplete IPv4 address is refused while it is being added.
    EXPECT_THROW(testing::PolicyDataBuilder(false).AddIp("192.0.2"), std::invalid_argument);
    // WrongDigest must change the digest, so a test can send a reply whose lists and digest
    // disagree.
    EXPECT_NE(testing::PolicyDataBuilder(true).AddIp("192.0.2.1").WrongDigest().Operations().sha256,
              testing::PolicyDataBuilder(true).AddIp("192.0.2.1").Operations().sha256);
}

}  // namespace
}  // namespace qvsky::service
