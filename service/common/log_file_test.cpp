/*
 * Tests the log line format, appending beside the program, rotation at the size limit, a rotation
 * that fails, a program path without a directory, and two processes appending at once. The tests
 * that write place the log in a TempLogDirectory, as the path check in AppendsBesideTheProgram
 * shows.
 */
#include "service/common/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/file/file.h"
#include "platform/handles/handles.h"
#include "platform/local_time/local_time.h"
#include "platform/process/process.h"
#include "service/common/module_paths.h"
#include "service/common/testing/temp_log_directory.h"

namespace qvsky::service {
namespace {

using testing_support::TempLogDirectory;

std::string ReadText(const std::string& path) { return platform::ReadWholeFile(path).value_or(""); }

// Writes in 64 KiB chunks with a shorter final chunk, so any exact size can be produced. A size of
// 0 leaves an empty file.
void WriteFileOfSize(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string chunk(64 * 1024, 'a');
    for (uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size()));
        out.write(chunk.data(), n);
        left -= static_cast<uint64_t>(n);
    }
}

TEST(FormatLogLineTest, LocalTimeMarkerTextAndCrLf) {
    // 4 March is written day first, as 04/03, which follows the order of FormatLogLine.
    const int64_t when = platform::UnixFromLocalTime({2026, 3, 4, 5, 6, 7}).value();
    EXPECT_EQ(FormatLogLine(when, "[DEBUG] ConfigManager: loaded"),
              "[04/03/2026 05:06:07]<QVSkyAPI> [DEBUG] ConfigManager: loaded\r\n");
}

TEST(AppendLogLineTest, AppendsBesideTheProgram) {
    const TempLogDirectory dir;
    EXPECT_TRUE(AppendLogLine("first"));
    EXPECT_TRUE(AppendLogLine("second"));
    const std::string text = ReadText(LogFilePath());
    EXPECT_EQ(LogFilePath(), JoinPath(dir.Path(), "qvskyapi.log"));
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(\[[0-9/: ]+\]<QVSkyAPI> first\r\n\[[0-9/: ]+\]<QVSkyAPI> second\r\n)")))
        << text;
}

TEST(AppendLogLineTest, RotatesOnlyAboveTheLimit) {
    const TempLogDirectory dir;
    // A file exactly at the limit is not rotated, so the first append only makes it grow. The
    // second append sees a file larger than the limit and moves it, at size `grown`, over the
    // backup.
    WriteFileOfSize(LogFilePath(), kLogRotationBytes);
    AppendLogLine("at the limit");
    EXPECT_FALSE(std::filesystem::exists(LogBackupFilePath()));
    const uint64_t grown = platform::QueryFileSize(LogFilePath()).value();
    ASSERT_GT(grown, kLogRotationBytes);

    WriteFileOfSize(LogBackupFilePath(), 10);  // an older backup, replaced by the rotation
    AppendLogLine("after the limit");
    EXPECT_EQ(platform::QueryFileSize(LogBackupFilePath()).value(), grown);
    const std::string text = ReadText(LogFilePath());
    EXPECT_NE(text.find("<QVSkyAPI> after the limit\r\n"), std::string::npos);
    // After rotation the log holds only the single new line, which is under 64 bytes.
    EXPECT_LT(text.size(), 64u);  // nothing of the old content
}

TEST(AppendLogLineTest, FailedRotationKeepsTheBackupAndStillAppends) {
    const TempLogDirectory dir;
    WriteFileOfSize(LogFilePath(), kLogRotationBytes + 1);
    // A backup that cannot be replaced: a folder with content.
    std::filesystem::create_directories(LogBackupFilePath());
    // A folder with content cannot be replaced, so the replacing move fails.
    WriteFileOfSize(JoinPath(LogBackupFilePath(), "kept"), 3);

    AppendLogLine("still written");
    EXPECT_TRUE(std::filesystem::exists(JoinPath(LogBackupFilePath(), "kept")));
    // The file is larger than before, so the line was appended even though the rotation failed.
    EXPECT_GT(platform::QueryFileSize(LogFilePath()).value(), kLogRotationBytes + 1);
}

TEST(AppendLogLineTest, WithoutALogPathWritesNothing) {
    // Without a directory part the log path stays empty, and AppendLogLine returns true without
    // writing anything.
    InitLogFilePath("QVSkyAPI.exe");  // no directory part
    EXPECT_TRUE(LogFilePath().empty());
    EXPECT_TRUE(AppendLogLine("nowhere"));
}

// Two processes append at once under the shared mutex: every line arrives whole, exactly once.
TEST(AppendLogLineTest, TwoProcessesLoseAndTearNoLine) {
    const TempLogDirectory dir;
    const std::string child = platform::test::ProgramBesideThisOne(QVSKY_APPEND_CHILD_NAME);
    constexpr int kLines = 150;
    const std::string program = dir.ProgramPath();
    // Both children are started before either is waited on, so their 150 appends each overlap.
    platform::NativeHandle first = platform::StartProcess(child, {program, "one", std::to_string(kLines)});
    platform::NativeHandle second = platform::StartProcess(child, {program, "two", std::to_string(kLines)});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(platform::WaitForProcessExit(first, 60'000), 0u);
    EXPECT_EQ(platform::WaitForProcessExit(second, 60'000), 0u);
    platform::CloseNativeHandle(first);
    platform::CloseNativeHandle(second);

    std::istringstream lines(ReadText(LogFilePath()));
    // getline strips the LF but keeps the CR, which is why the pattern ends in \r.
    const std::regex shape(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\]<QVSkyAPI> (one|two) line (\d+)\r)");
    std::map<std::string, int> seen;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        // The key is the tag plus the line number, so "one7" and "two7" are counted apart. Each
        // key seen once, over 300 lines in total, means no line was lost, duplicated or torn.
        EXPECT_EQ(++seen[match[1].str() + match[2].str()], 1) << line;
    }
    EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace qvsky::service
