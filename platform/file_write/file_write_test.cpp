// Contract of the durable-write calls on every backend.
#include "platform/file_write/file_write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(FileWriteTest, OutputFileTruncatesWritesAndFlushes) {
    test::TempFolder folder;
    // The name holds a non-ASCII UTF-8 character, so the path conversion to the system's form is
    // used.
    const std::string path = folder.Utf8("out-\xC3\xA5.json");
    // 1000 bytes are already in the file, so reading back only three bytes shows that Create
    // truncated it.
    ASSERT_TRUE(AppendToFile(path, std::string(1000, 'x')));
    OutputFile file;
    ASSERT_EQ(file.Create(path), 0u);
    // A zero byte and a newline in the data show that the bytes are written unchanged.
    EXPECT_TRUE(file.Write(std::string("a\0\n", 3)));
    EXPECT_TRUE(file.Close());
    // After the first Close the handle is gone, so a second Close and a late Write both fail.
    EXPECT_FALSE(file.Close());
    EXPECT_FALSE(file.Write("late"));
    EXPECT_EQ(ReadWholeFile(path), std::string("a\0\n", 3));
    const FlushOutcome flushed = FlushFileToDisk(path);
    EXPECT_TRUE(flushed.opened);
    EXPECT_EQ(flushed.error, 0u);
}

TEST(FileWriteTest, MissingFilesAndFoldersAreReportedByTheirErrorNumbers) {
    test::TempFolder folder;
    OutputFile file;
    // 3 is the Windows path-not-found number and 2 is file-not-found; both backends must give
    // them.
    EXPECT_EQ(file.Create(folder.Utf8("no-such-folder/file")), 3u);
    EXPECT_EQ(FlushFileToDisk(folder.Utf8("missing")).opened, false);
    EXPECT_EQ(FlushFileToDisk(folder.Utf8("missing")).error, 2u);
    EXPECT_EQ(QueryFileWriteTime(folder.Utf8("missing")).error, 2u);
    EXPECT_EQ(PathExists(folder.Utf8("missing")), false);
    EXPECT_EQ(PathExists(folder.Utf8()), true);
}

TEST(FileWriteTest, CreateFolderMakesOneLevel) {
    test::TempFolder folder;
    const std::string sub = folder.Utf8("sub");
    EXPECT_EQ(CreateFolder(sub), 0u);
    EXPECT_EQ(PathExists(sub), true);
    // 183 is the Windows already-exists number.
    EXPECT_EQ(CreateFolder(sub), 183u);
    EXPECT_EQ(CreateFolder(folder.Utf8("a/b")), 3u);
}

TEST(FileWriteTest, WriteTimeFollowsTheFileAndIsAWindowsFileTime) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("timed");
    ASSERT_TRUE(AppendToFile(path, "one"));
    const WriteTime first = QueryFileWriteTime(path);
    ASSERT_EQ(first.error, 0u);
    // 2020-01-01 and 2100-01-01 in file-time units: a sane clock lies between them.
    EXPECT_GT(first.fileTime, 132'223'104'000'000'000);
    EXPECT_LT(first.fileTime, 157'469'184'000'000'000);
    // Whole seconds, since some runtimes set the time only to the second.
    const auto file = test::PathFromUtf8(path);
    // The file's time is set to a whole second first, so both readings are exact even where only
    // seconds are stored.
    const auto base = std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(file));
    std::filesystem::last_write_time(file, base);
    const WriteTime before = QueryFileWriteTime(path);
    std::filesystem::last_write_time(file, base + std::chrono::seconds(5));
    const WriteTime after = QueryFileWriteTime(path);
    // 5 seconds × 10,000,000 units of 100 ns each.
    EXPECT_EQ(after.fileTime - before.fileTime, 50'000'000);
}

}  // namespace
}  // namespace qvsky::platform
