// The release file's payload and plan readers take bytes from a downloaded file: every cut, a stray
// byte, an unknown kind or flag and a path that leaves the install directory are refused; the footer
// is found behind a signature and never in front of the file's start.
#include "tools/test_setup/setup_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/test_setup/setup_plan.h"

namespace qvsky::test_setup {
namespace {

// The view does not copy, so the string must outlive the span; kProgram and kData are therefore
// namespace-level.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

const std::string kProgram = "program bytes";
const std::string kData = "data";

// The three entries mix a put, a delete and a nested put, so the round trip covers both kinds and
// both executable values.
Payload SamplePayload() {
    Payload payload;
    payload.plan = "fail arm\n";
    payload.entries.push_back({EntryKind::Put, "QVSkyAPI", true, Bytes(kProgram)});
    payload.entries.push_back({EntryKind::Delete, "old/file.txt", false, {}});
    payload.entries.push_back({EntryKind::Put, "sub/data.bin", false, Bytes(kData)});
    return payload;
}

// The contents are compared by value, as the decoded spans point into encoded and not into
// kProgram or kData.
TEST(SetupPayloadTest, ComesBackAsItWasWritten) {
    const std::vector<uint8_t> encoded = EncodePayload(SamplePayload());
    const std::optional<Payload> decoded = DecodePayload(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->plan, "fail arm\n");
    ASSERT_EQ(decoded->entries.size(), 3u);
    EXPECT_EQ(decoded->entries[0].path, "QVSkyAPI");
    EXPECT_TRUE(decoded->entries[0].executable);
    EXPECT_EQ(std::string(decoded->entries[0].content.begin(), decoded->entries[0].content.end()), kProgram);
    EXPECT_EQ(decoded->entries[1].kind, EntryKind::Delete);
    EXPECT_EQ(decoded->entries[1].path, "old/file.txt");
    EXPECT_FALSE(decoded->entries[2].executable);
    EXPECT_EQ(std::string(decoded->entries[2].content.begin(), decoded->entries[2].content.end()), kData);
}

// Every proper prefix, the empty one included, must be refused, and so must the whole payload with
// one extra byte.
TEST(SetupPayloadTest, EveryCutAndAStrayByteAreRefused) {
    std::vector<uint8_t> encoded = EncodePayload(SamplePayload());
    for (size_t size = 0; size < encoded.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(DecodePayload(std::span(encoded).first(size)));
    }
    encoded.push_back(0);
    EXPECT_FALSE(DecodePayload(encoded));
}

struct BadEntryCase {
    const char* name;
    size_t offset;  // of the byte changed, from the first entry's kind
    uint8_t value;
};

// The first entry: kind at 0, path length at 4, path at 12, flags at 20, content length at 24.
void PrintTo(const BadEntryCase& c, std::ostream* out) { *out << c.name; }

// The path "QVSkyAPI" fills bytes 12 to 19. Byte 11 is the path length's top byte and byte 31 the
// content length's top byte, so 0x80 there makes each length about 2^63. Byte 13 is the path's
// second character.
const BadEntryCase kBadEntryCases[] = {
    {"UnknownKind", 0, 3},
    {"KindZero", 0, 0},
    {"UnknownFlag", 20, 2},
    {"PathLengthBeyondTheEnd", 11, 0x80},
    {"ContentLengthBeyondTheEnd", 31, 0x80},
    {"PathWithBackslash", 13, '\\'},
};

class SetupPayloadBadEntryTest : public ::testing::TestWithParam<BadEntryCase> {};

TEST_P(SetupPayloadBadEntryTest, IsRefused) {
    Payload payload;
    payload.entries.push_back({EntryKind::Put, "QVSkyAPI", false, Bytes(kProgram)});
    std::vector<uint8_t> encoded = EncodePayload(payload);
    // The unchanged bytes decode, so each refusal below comes from the one byte changed.
    ASSERT_TRUE(DecodePayload(encoded));
    // An empty plan is an 8-byte zero length followed by the 4-byte entry count, so the first
    // entry starts at 12.
    const size_t firstEntry = 8 + 4;  // an empty plan and the entry count
    encoded[firstEntry + GetParam().offset] = GetParam().value;
    EXPECT_FALSE(DecodePayload(encoded));
}

INSTANTIATE_TEST_SUITE_P(Table, SetupPayloadBadEntryTest, ::testing::ValuesIn(kBadEntryCases),
                         [](const ::testing::TestParamInfo<BadEntryCase>& param) {
                             return std::string(param.param.name);
                         });

struct PathCase {
    const char* path;
    bool safe;
};

TEST(SetupPayloadTest, OnlyPathsBelowTheInstallDirectoryAreSafe) {
    // "a/.hidden" is safe because only exact "." and ".." elements are refused. "C:/Windows" fails
    // on its colon and "a\\..\\b" on its backslashes.
    const PathCase cases[] = {
        {"QVSkyAPI", true},    {"a/b/c.txt", true},   {"a/.hidden", true}, {"", false},     {"/etc/passwd", false},
        {"../outside", false}, {"a/../../b", false},  {"a/./b", false},    {"a//b", false}, {"a/", false},
        {"a\\..\\b", false},   {"C:/Windows", false}, {"..", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsSafeRelativePath(c.path), c.safe);
    }
    // The NUL needs an explicit length, because a plain literal would end at it.
    EXPECT_FALSE(IsSafeRelativePath(std::string_view("a\0b", 3)));
}

TEST(SetupPayloadTest, TheFooterIsFoundBehindASignatureAndOnlyWhenItsPayloadFits) {
    const std::string program = "program";
    const std::string payload = "payload bytes";
    const std::vector<uint8_t> footer = PayloadFooter(payload.size());
    const std::string signature = "signature trailer";
    // The file is 7 program bytes, 13 payload bytes, the 24-byte footer and a 17-byte signature.
    // The footer is found at 20, giving offset 20 - 13 = 7.
    std::string file = program + payload + std::string(footer.begin(), footer.end()) + signature;
    std::optional<PayloadRange> range = FindPayload(Bytes(file), file.size());
    ASSERT_TRUE(range);
    EXPECT_EQ(range->offset, program.size());
    EXPECT_EQ(range->length, payload.size());

    // Only the last kFooterSearchSize bytes are read: the tail's place in the file counts.
    const std::string tail = file.substr(3);
    // The tail starts at file offset 3; FindPayload adds back fileSize - tail.size(), so the
    // offset is still 7.
    range = FindPayload(Bytes(tail), file.size());
    ASSERT_TRUE(range);
    EXPECT_EQ(range->offset, program.size());

    // The footer names 21 bytes while only 20 lie before it, so the payload would have to start
    // before the file.
    const std::vector<uint8_t> tooLong = PayloadFooter(program.size() + payload.size() + 1);
    const std::string bad = program + payload + std::string(tooLong.begin(), tooLong.end());
    EXPECT_FALSE(FindPayload(Bytes(bad), bad.size()));
    // Bytes with no footer at all give nothing.
    EXPECT_FALSE(FindPayload(Bytes(program + payload), program.size() + payload.size()));
    // A tail shorter than one footer is refused before any search.
    EXPECT_FALSE(FindPayload(Bytes(file).first(kFooterSize - 1), kFooterSize - 1));
}

struct PlanCase {
    const char* name;
    const char* text;
    bool valid;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

const PlanCase kPlanCases[] = {
    {"Empty", "", true},
    {"BlankLines", "\n  \n\t\n", true},
    {"EveryDirective", "fail validate\nhang arm\nexit start-service 3010\nlinger replace-files\n", true},
    {"EveryStep",
     "fail read-states\nfail arm\nfail stop-service\nfail replace-files\nfail validate-driver\n"
     "fail start-service\nfail validate\n",
     true},
    {"WindowsLineEnds", "fail arm\r\nhang validate\r\n", true},
    {"NoLastLineEnd", "fail arm", true},
    {"UnknownDirective", "crash arm\n", false},
    {"UnknownStep", "fail install\n", false},
    {"StepInOtherCase", "fail Arm\n", false},
    {"MissingStep", "fail\n", false},
    {"ExitWithoutCode", "exit arm\n", false},
    {"ExitWithWordCode", "exit arm three\n", false},
    {"ExitWithNegativeCode", "exit arm -1\n", false},
    {"ExitCodeTooLarge", "exit arm 4294967296\n", false},
    {"FailWithExtraWord", "fail arm now\n", false},
    {"BadLineAfterGoodOnes", "fail arm\n\nbogus\n", false},
};

class SetupPlanTest : public ::testing::TestWithParam<PlanCase> {};

// ParsePlan accepts the whole text or nothing, so one bad line after good ones still refuses the
// plan.
TEST_P(SetupPlanTest, IsReadOrRefusedWhole) { EXPECT_EQ(ParsePlan(GetParam().text).has_value(), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Table, SetupPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase>& param) { return std::string(param.param.name); });

TEST(SetupPlanTest, KeepsTheDirectivesInTheirOrder) {
    // Spaces before and after a line's words are accepted, and exit reads its code, here 3010.
    const std::optional<Plan> plan = ParsePlan("linger arm\n exit arm 3010 \nfail validate\n");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 3u);
    EXPECT_EQ((*plan)[0].kind, DirectiveKind::Linger);
    EXPECT_EQ((*plan)[1].kind, DirectiveKind::Exit);
    EXPECT_EQ((*plan)[1].step, Step::Arm);
    EXPECT_EQ((*plan)[1].code, 3010u);
    EXPECT_EQ((*plan)[2].step, Step::Validate);
}

}  // namespace
}  // namespace qvsky::test_setup
