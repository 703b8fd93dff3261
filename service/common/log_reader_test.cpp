/*
 * Tests the log reader: a table of lines through ParseLogLine, one round trip through
 * FormatLogLine, and ReadLogEntries over a file built with FormatLogLine and AppendToFile at
 * LogFilePath. The table shows the parsing rules. A valid time and marker give a timestamp. A
 * "[DEBUG]" or "[VERBOSE]" prefix with text after it gives the category. Severity always comes
 * from the message words. Any other line keeps what is left as its message, with category
 * "Service". Each ReadLogEntries test owns a TempLogDirectory that lives as long as the fixture.
 */
#include "service/common/log_reader.h"

#include <gtest/gtest.h>

#include "platform/file/file.h"
#include "platform/local_time/local_time.h"
#include "service/common/log_file.h"
#include "service/common/module_paths.h"
#include "service/common/testing/temp_log_directory.h"

namespace qvsky::service {
namespace {

using agent_contract::LogEntry;
using agent_contract::LogSeverity;
using testing_support::TempLogDirectory;

// Converts local wall-clock fields to Unix seconds, so expected timestamps hold in any machine's
// time zone; value() presumes the time exists.
int64_t Local(int year, int month, int day, int hour, int minute, int second) {
    return platform::UnixFromLocalTime({year, month, day, hour, minute, second}).value();
}

struct ParseCase {
    const char* name;
    std::string line;
    LogEntry expected;
};

class ParseLogLineTest : public testing::TestWithParam<ParseCase> {};

// Checks each of the four fields, so a failure names the one that differs.
TEST_P(ParseLogLineTest, ReadsCategoryTimeAndMessage) {
    const std::optional<LogEntry> entry = ParseLogLine(GetParam().line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->category, GetParam().expected.category);
    EXPECT_EQ(entry->message, GetParam().expected.message);
    EXPECT_EQ(entry->severity, GetParam().expected.severity);
    EXPECT_EQ(entry->unixTimestamp, GetParam().expected.unixTimestamp);
}

// The cases show that a trailing "\r" is dropped and that severity comes from message words
// ("failed" gives Error, "timeout" Warning). A bad or impossible date gives timestamp 0 but still
// strips marker and prefix. A bracketed time without the marker keeps the whole line as the
// message. A prefix with no text after it stays in the message under "Service".
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLogLineTest,
    testing::Values(
        ParseCase{"VerboseAtLastSecondOfYear",
                  "[31/12/2025 23:59:59]<QVSkyAPI> [VERBOSE] WorkLoop: pass done\r",
                  {LogSeverity::Info, Local(2025, 12, 31, 23, 59, 59), "Verbose", "WorkLoop: pass done"}},
        ParseCase{"DebugWithErrorWord",
                  "[01/02/2026 03:04:05]<QVSkyAPI> [DEBUG] ConfigManager: save failed",
                  {LogSeverity::Error, Local(2026, 2, 1, 3, 4, 5), "Debug", "ConfigManager: save failed"}},
        ParseCase{"DriverManagerLineHasNoPrefix",
                  "[01/02/2026 03:04:05]<QVSkyAPI> Driver connected",
                  {LogSeverity::Info, Local(2026, 2, 1, 3, 4, 5), "Service", "Driver connected"}},
        ParseCase{"WrittenByHand", "  just some text\t", {LogSeverity::Info, 0, "Service", "just some text"}},
        ParseCase{"MarkerButBadDate",
                  "[99/99/2026 03:04:05]<QVSkyAPI> [DEBUG] x timeout",
                  {LogSeverity::Warning, 0, "Debug", "x timeout"}},
        ParseCase{"ImpossibleDate", "[31/02/2026 03:04:05]<QVSkyAPI> text", {LogSeverity::Info, 0, "Service", "text"}},
        ParseCase{"BracketWithoutMarker",
                  "[01/02/2026 03:04:05] text",
                  {LogSeverity::Info, 0, "Service", "[01/02/2026 03:04:05] text"}},
        ParseCase{"PrefixWithoutText",
                  "[01/02/2026 03:04:05]<QVSkyAPI> [DEBUG]",
                  {LogSeverity::Info, Local(2026, 2, 1, 3, 4, 5), "Service", "[DEBUG]"}},
        ParseCase{"LoneBracket", "[", {LogSeverity::Info, 0, "Service", "["}}),
    [](const testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

// Unlike hand-written text, a line that is empty or only white space yields no entry at all.
TEST(ParseLogLineTest, BlankLinesYieldNothing) {
    EXPECT_FALSE(ParseLogLine("").has_value());
    EXPECT_FALSE(ParseLogLine(" \r").has_value());
}

TEST(ParseLogLineTest, ReadsBackWhatAppendWrote) {
    const int64_t when = Local(2026, 7, 1, 12, 0, 30);  // inside summer time where the zone has one
    // The line goes through the writer's format and back, so the local-time round trip must give
    // the same second.
    const std::optional<LogEntry> entry = ParseLogLine(FormatLogLine(when, "[VERBOSE] Pipe: exception"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->unixTimestamp, when);
    EXPECT_EQ(entry->category, "Verbose");
    EXPECT_EQ(entry->severity, LogSeverity::Error);
}

class ReadLogEntriesTest : public testing::Test {
protected:
    void WriteLines(int count) {
        std::string text;
        // Line i carries Unix time 1'700'000'000 + i and message "line i"; all lines go to the
        // file in one append.
        for (int i = 0; i < count; ++i) text += FormatLogLine(1'700'000'000 + i, "[DEBUG] line " + std::to_string(i));
        platform::AppendToFile(LogFilePath(), text);
    }
    TempLogDirectory dir_;
};

// Asking for 5000 still gives 1024 entries, newest first: 1499 down to 1499 - 1023 = 476.
TEST_F(ReadLogEntriesTest, NewestFirstAndCappedAt1024) {
    WriteLines(1500);
    const auto entries = ReadLogEntries(5000);
    ASSERT_EQ(entries.size(), 1024u);
    EXPECT_EQ(entries.front().message, "line 1499");
    EXPECT_EQ(entries.back().message, "line 476");
    EXPECT_EQ(ReadLogEntries(2).size(), 2u);
    EXPECT_EQ(ReadLogEntries(2)[1].message, "line 1498");
}

// Before anything is written the file is missing, which gives no entries; a count of zero gives
// none even with three lines present.
TEST_F(ReadLogEntriesTest, ZeroCountAndMissingFileGiveNothing) {
    EXPECT_TRUE(ReadLogEntries(10).empty());
    WriteLines(3);
    EXPECT_TRUE(ReadLogEntries(0).empty());
}

// The backup file holds "old", which must not appear; blank lines ending in "\r\n" or "\n" produce
// no entries.
TEST_F(ReadLogEntriesTest, SkipsBlankLinesAndNeverReadsTheBackup) {
    platform::AppendToFile(LogBackupFilePath(), FormatLogLine(1, "old"));
    platform::AppendToFile(LogFilePath(), "\r\n" + FormatLogLine(2, "a") + "\n\n" + FormatLogLine(3, "b") + "\r\n\r\n");
    const auto entries = ReadLogEntries(10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "b");
    EXPECT_EQ(entries[1].message, "a");
}

TEST_F(ReadLogEntriesTest, LastLineWithoutLineEnd) {
    // "partial" follows the line end of "a" with none of its own; it still counts as a line and,
    // as the last one, comes first.
    platform::AppendToFile(LogFilePath(), FormatLogLine(2, "a") + "partial");
    const auto entries = ReadLogEntries(10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "partial");
}

}  // namespace
}  // namespace qvsky::service
