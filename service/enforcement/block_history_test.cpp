// The block history file: its line format, batching, queries and the rotation to the backup.
#include "service/enforcement/block_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace ac = agent_contract;

// One row of the parse table. The name becomes the test's name, and the expected time, direction,
// country and block type matter only for rows that must parse; refusing rows leave them at their
// defaults.
struct LineCase {
    std::string name;
    std::string line;
    bool parses;
    int64_t time = 0;
    ac::BlockDirection direction = ac::BlockDirection::Unknown;
    std::string country;
    std::string blockType;
};

class ParseBlockHistoryLineTest : public testing::TestWithParam<LineCase> {};

// For every line that parses, the record's count is 1 and its country name empty, so the table
// does not list them.
TEST_P(ParseBlockHistoryLineTest, ReadsOrRefuses) {
    const LineCase& c = GetParam();
    const auto record = ParseBlockHistoryLine(c.line);
    ASSERT_EQ(record.has_value(), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(record->unixTimestamp, c.time);
    EXPECT_EQ(record->direction, c.direction);
    EXPECT_EQ(record->countryCode, c.country);
    EXPECT_EQ(record->blockType, c.blockType);
    EXPECT_EQ(record->count, 1u);
    EXPECT_TRUE(record->countryName.empty());
}

// Accepted rows show what the reader forgives: a kind word in any case ("DOMAIN" gives "Domain",
// "ip" gives "IP"), a lower-case country that is upper-cased, a direction word in any case, a
// trailing CRLF or LF, an empty country, blanks around the time, and an unknown direction that
// reads as Unknown. Refused rows show what it does not: the country XX or a three-letter one,
// another kind word, an eighth field, a time that is zero, negative, followed by letters, too
// large or empty, six fields, and blank or empty lines.
const std::vector<LineCase> kLineCases = {
    {"Ip", "1700000000|203.0.113.5||Listed|outbound|SE|ip", true, 1700000000, ac::BlockDirection::Outbound, "SE", "IP"},
    {"DomainUpperCaseKind", "1700000000|198.51.100.1|bad.example|Listed|Inbound|se|DOMAIN", true, 1700000000,
     ac::BlockDirection::Inbound, "SE", "Domain"},
    {"CrLf", "1700000000|a|b|c|outbound|DE|ip\r\n", true, 1700000000, ac::BlockDirection::Outbound, "DE", "IP"},
    {"Lf", "1700000000|a|b|c|outbound|DE|ip\n", true, 1700000000, ac::BlockDirection::Outbound, "DE", "IP"},
    {"EmptyCountry", "1700000000|a|b|c|outbound||ip", true, 1700000000, ac::BlockDirection::Outbound, "", "IP"},
    {"UnknownDirection", "1700000000|a|b|c|sideways|SE|ip", true, 1700000000, ac::BlockDirection::Unknown, "SE", "IP"},
    {"TimeWithBlanks", " 1700000000 |a|b|c|outbound|SE|ip", true, 1700000000, ac::BlockDirection::Outbound, "SE", "IP"},
    {"CountryXX", "1700000000|a|b|c|outbound|XX|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"CountryThreeLetters", "1700000000|a|b|c|outbound|SWE|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"KindOther", "1700000000|a|b|c|outbound|SE|host", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"KindWithBar", "1700000000|a|b|c|outbound|SE|ip|x", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"TimeZero", "0|a|b|c|outbound|SE|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"TimeNegative", "-5|a|b|c|outbound|SE|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"TimeLettersAfterDigits", "1700000000x|a|b|c|outbound|SE|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"TimeOutOfRange", "99999999999999999999|a|b|c|outbound|SE|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"TimeEmpty", "|a|b|c|outbound|SE|ip", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"SixFields", "1700000000|a|b|c|outbound|SE", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"Blank", " \r\n", false, 0, ac::BlockDirection::Unknown, "", ""},
    {"Empty", "", false, 0, ac::BlockDirection::Unknown, "", ""},
};

// Each instance is named after its row, so row names must stay unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Lines, ParseBlockHistoryLineTest, testing::ValuesIn(kLineCases),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

// Blanks around the address, hostname and reason are trimmed, and the line still parses with
// blanks around its lower-case country.
TEST(ParseBlockHistoryLineTest, TrimsTheTexts) {
    const auto record = ParseBlockHistoryLine("1700000000| 203.0.113.5 | host |  why |outbound| se |ip");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->address, "203.0.113.5");
    EXPECT_EQ(record->hostname, "host");
    EXPECT_EQ(record->reason, "why");
}

// Members are built in declaration order, so history_ comes last: it needs the folder, the clock
// and the log vector to exist first. It is also destroyed first, writing any pending lines while
// the folder is still there.
class BlockHistoryTest : public testing::Test {
protected:
    BlockHistory& History() { return history_; }

    // Only the time, reason and kind change between lines; the address, host, direction and
    // country are fixed.
    void Add(int64_t time, const std::string& reason = "Listed", const std::string& kind = "ip") {
        history_.AddRecord("203.0.113.5", "host.example", reason, "outbound", std::to_string(time), "SE", kind);
    }

    // A missing file reads as empty text, so counts on it are zero.
    std::string FileText() { return platform::ReadWholeFile(history_.FilePath()).value_or(""); }

    // Counts LF bytes, so each CRLF line counts once.
    size_t FileLineCount() {
        const std::string text = FileText();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // A history file of more than the rotation limit, made of valid lines with times from 1000 on.
    void WriteFullFile() {
        std::string text;
        const std::string tail = "|198.51.100.9|old.example|Old|inbound|DE|domain\r\n";
        // The loop runs until the text is strictly larger than the 5 MiB rotation limit, so the
        // next write must rotate. The text is appended to whatever the file already holds.
        for (int64_t time = 1000; text.size() <= kBlockHistoryRotationBytes; ++time) {
            text += std::to_string(time) + tail;
        }
        ASSERT_TRUE(platform::AppendToFile(history_.FilePath(), text));
    }

    platform::test::TempFolder folder_;
    platform::FakeClock clock_;
    std::vector<std::string> logLines_;
    BlockHistory history_{folder_.Utf8(), [this](const std::string& line) { logLines_.push_back(line); }, clock_};
};

TEST_F(BlockHistoryTest, FilesSitInTheGivenFolderUnderTheirNames) {
    EXPECT_EQ(History().FilePath(), folder_.Utf8("qvskyapi_blocks.log"));
    EXPECT_EQ(History().BackupFilePath(), folder_.Utf8("qvskyapi_blocks.old.log"));
}

// Nine lines stay pending, so no file exists yet, and the tenth writes all ten at once. The next
// two lines wait, even 100 ms later; only the add made 101 ms on brings the file to 13 lines.
TEST_F(BlockHistoryTest, LinesWaitForTenOrForOneHundredAndOneMilliseconds) {
    for (int i = 0; i < 9; ++i) Add(1700000000 + i);
    EXPECT_FALSE(platform::QueryFileSize(History().FilePath()));
    Add(1700000009);
    EXPECT_EQ(FileLineCount(), 10u);

    Add(1700000010);
    clock_.Advance(100ms);
    Add(1700000011);
    EXPECT_EQ(FileLineCount(), 10u);
    clock_.Advance(1ms);
    Add(1700000012);
    EXPECT_EQ(FileLineCount(), 13u);
}

// A second history on the same folder is stopped while its one line is below the batch of ten and
// not yet 101 ms old, so only its destructor can write the line.
TEST_F(BlockHistoryTest, TheLinesPendingAtTheStopAreWrittenThen) {
    {
        BlockHistory stopping(folder_.Utf8(), nullptr, clock_);
        stopping.AddRecord("203.0.113.5", "host.example", "Listed", "outbound", "1700000000", "SE", "ip");
        clock_.Advance(100ms);
        ASSERT_FALSE(platform::QueryFileSize(History().FilePath())) << "the line still waits for its batch";
    }
    EXPECT_EQ(FileText(), "1700000000|203.0.113.5|host.example|Listed|outbound|SE|ip\r\n");
}

// The "|" and the LF inside the reason both become spaces, and the empty hostname stays an empty
// field. The lower-case country and kind are written as given; only the reader changes their case.
TEST_F(BlockHistoryTest, WritesCrLfLinesOfSevenFields) {
    History().AddRecord("203.0.113.5", "", "a|b\nc", "outbound", "1700000000", "se", "domain");
    History().FlushPending(true);
    EXPECT_EQ(FileText(), "1700000000|203.0.113.5||a b c|outbound|se|domain\r\n");
}

// CR and LF each become one space, hence the two spaces, and the line still splits into exactly
// seven fields when read.
TEST_F(BlockHistoryTest, AReasonWithSeparatorsReadsBackAsOneRecord) {
    Add(1700000000, "bad|reason\r\nsecond line");
    const auto records = History().GetRecentRecords(10);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, "bad reason  second line");
    EXPECT_EQ(records[0].blockType, "IP");
}

// Two lines are below the batch of ten, so only the query's own flush puts them in the file; the
// "domain" kind comes back as "Domain".
TEST_F(BlockHistoryTest, QueryWritesPendingLinesAndReturnsNewestFirst) {
    Add(1700000001);
    Add(1700000002, "Listed", "domain");
    const auto records = History().GetRecentRecords(10);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].unixTimestamp, 1700000002);
    EXPECT_EQ(records[0].blockType, "Domain");
    EXPECT_EQ(records[1].unixTimestamp, 1700000001);
}

// A zero count returns before the flush: the pending line stays unwritten and the file is not
// created.
TEST_F(BlockHistoryTest, ZeroRecordsAsksNothingAndWritesNothing) {
    Add(1700000001);
    EXPECT_TRUE(History().GetRecentRecords(0).empty());
    EXPECT_FALSE(platform::QueryFileSize(History().FilePath()));
}

// There are 1100 valid lines with mixed line ends, plus a junk line and an empty line before the
// last. The cap of 1024 keeps times 1100 down to 1100 - 1024 + 1 = 77, and the skipped lines do
// not count towards it.
TEST_F(BlockHistoryTest, AtMost1024RecordsNewestFirstAndBadLinesSkipped) {
    std::string text;
    for (int64_t time = 1; time <= 1100; ++time) {
        text += std::to_string(time) + "|a|b|c|outbound|SE|ip" + (time % 2 ? "\r\n" : "\n");
        if (time == 1099) text += "garbage line\r\n\r\n";
    }
    ASSERT_TRUE(platform::AppendToFile(History().FilePath(), text));
    const auto records = History().GetRecentRecords(5000);
    ASSERT_EQ(records.size(), 1024u);
    EXPECT_EQ(records.front().unixTimestamp, 1100);
    EXPECT_EQ(records.back().unixTimestamp, 77);
    EXPECT_EQ(History().GetRecentRecords(3).size(), 3u);
}

// The history is read from its end in slices: reasons of many lengths, one longer than a whole
// slice, put lines across every slice boundary, and lines that are no record sit between them.
TEST_F(BlockHistoryTest, LinesAcrossTheReadSlicesReadBackWhole) {
    // Reason lengths of time * 37 % 900 + 1 range from 1 to 900 bytes, while the record with time
    // 200 carries 70,000 bytes instead. A junk line follows every fiftieth record.
    constexpr int64_t kLines = 400;
    constexpr int64_t kLongLine = 200;
    const auto reasonLength = [](int64_t time) { return static_cast<size_t>(time * 37 % 900 + 1); };
    std::string text;
    for (int64_t time = 1; time <= kLines; ++time) {
        const size_t length = time == kLongLine ? 70'000 : reasonLength(time);
        text += std::to_string(time) + "|a|b|" + std::string(length, 'r') + "|outbound|SE|ip\r\n";
        if (time % 50 == 0) text += "not a record\r\n";
    }
    ASSERT_GT(text.size(), 3u * 65536u);
    ASSERT_TRUE(platform::AppendToFile(History().FilePath(), text));

    const auto records = History().GetRecentRecords(1024);
    // All 400 records come back, each with its exact reason length, which shows that no line was
    // cut or joined at a slice boundary.
    ASSERT_EQ(records.size(), static_cast<size_t>(kLines));
    for (size_t i = 0; i < records.size(); ++i) {
        const int64_t time = kLines - static_cast<int64_t>(i);
        ASSERT_EQ(records[i].unixTimestamp, time) << i;
        ASSERT_EQ(records[i].reason.size(), time == kLongLine ? 70'000u : reasonLength(time)) << i;
    }
    const auto newest = History().GetRecentRecords(3);
    ASSERT_EQ(newest.size(), 3u);
    // A small count still gives the three newest: 400, 399 and 398.
    EXPECT_EQ(newest.back().unixTimestamp, kLines - 2);
}

TEST_F(BlockHistoryTest, MissingFileGivesNoRecords) { EXPECT_TRUE(History().GetRecentRecords(10).empty()); }

// 1001 lines pass through the queue of recent lines, which holds at most 1000, and then the full
// file is appended. The next flush moves the file, at its full size, to the backup and rewrites it
// from the queue. By then 1002 lines have entered the queue, so 1700000000 and 1700000001 are
// gone.
TEST_F(BlockHistoryTest, AboveTheLimitTheFileBecomesTheBackupAndRestartsWithAtMost1000Lines) {
    for (int64_t i = 0; i < 1001; ++i) Add(1700000000 + i);
    History().FlushPending(true);
    WriteFullFile();
    const uint64_t fullSize = *platform::QueryFileSize(History().FilePath());

    Add(1800000000);
    History().FlushPending(true);
    EXPECT_EQ(platform::QueryFileSize(History().BackupFilePath()), fullSize);
    EXPECT_EQ(FileLineCount(), 1000u);
    const auto records = History().GetRecentRecords(1024);
    ASSERT_EQ(records.size(), 1000u);
    EXPECT_EQ(records.front().unixTimestamp, 1800000000);
    EXPECT_EQ(records.back().unixTimestamp, 1700000002);  // the queue dropped the two oldest
}

// A non-empty folder at the backup path makes the move fail. The pending line is then appended to
// the full file, which grows; both old and new lines read back, and the failure is logged.
TEST_F(BlockHistoryTest, AFailedMoveToTheBackupKeepsEveryLine) {
    WriteFullFile();
    const uint64_t fullSize = *platform::QueryFileSize(History().FilePath());
    std::filesystem::create_directories(platform::test::PathFromUtf8(History().BackupFilePath()) / "occupied");

    Add(1800000000);
    History().FlushPending(true);
    EXPECT_GT(*platform::QueryFileSize(History().FilePath()), fullSize);
    const auto records = History().GetRecentRecords(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].unixTimestamp, 1800000000);
    EXPECT_EQ(records[1].reason, "Old");
    EXPECT_FALSE(logLines_.empty());
}

// After the deletion the recent lines are not written back: the new file holds just the one line
// pending at the next flush.
TEST_F(BlockHistoryTest, AFileDeletedWhileRunningComesBackWithThePendingLinesOnly) {
    for (int64_t i = 0; i < 10; ++i) Add(1700000000 + i);
    ASSERT_EQ(FileLineCount(), 10u);
    ASSERT_EQ(platform::DeleteFileAt(History().FilePath()), 0u);
    Add(1800000000);
    History().FlushPending(true);
    EXPECT_EQ(FileLineCount(), 1u);
    EXPECT_EQ(History().GetRecentRecords(10).at(0).unixTimestamp, 1800000000);
}

// A folder at the file's path makes the write fail and log. The pending line is kept, and once the
// folder is gone a forced flush writes it.
TEST_F(BlockHistoryTest, AnUnwritableFileKeepsThePendingLinesForTheNextWrite) {
    std::filesystem::create_directories(platform::test::PathFromUtf8(History().FilePath()));
    Add(1700000001);
    History().FlushPending(true);
    EXPECT_FALSE(logLines_.empty());
    std::filesystem::remove(platform::test::PathFromUtf8(History().FilePath()));
    History().FlushPending(true);
    EXPECT_EQ(FileLineCount(), 1u);
}

}  // namespace
}  // namespace qvsky::service
