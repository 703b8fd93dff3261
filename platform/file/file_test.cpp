// Contract of the whole-file operations on every backend: the same results and the same Windows
// error numbers for the same situations.
#include "platform/file/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

class FileTest : public testing::Test {
protected:
    // Paths come from folder_ as UTF-8 strings, the form every file operation takes, so the
    // non-ASCII name below reaches the backends unchanged.
    std::string Path(std::string_view name) const { return folder_.Utf8(name); }

    // Every test starts in an empty folder, so appending writes a new file.
    static void Write(const std::string& path, std::string_view content) { ASSERT_TRUE(AppendToFile(path, content)); }

    test::TempFolder folder_;
};

TEST_F(FileTest, AppendCreatesAndAppendsAndReadReturnsEveryByte) {
    // Binary bytes, a non-ASCII name and more than one read's worth of content.
    const std::string path = Path("append-\xC3\xA5\xE2\x82\xAC.bin");
    // The length 6 is needed because the literal holds a zero byte; without it the string would
    // end after "a".
    const std::string first("a\0b\xFF\r\n", 6);
    // 200,000 bytes take several 64 KiB reads in the Windows ReadToEnd loop.
    const std::string second(200'000, 'x');
    ASSERT_TRUE(AppendToFile(path, first));
    EXPECT_EQ(QueryFileSize(path), first.size());
    ASSERT_TRUE(AppendToFile(path, second));
    EXPECT_EQ(QueryFileSize(path), first.size() + second.size());
    // Equality shows that no byte was lost or added where the first and second appends meet.
    EXPECT_EQ(ReadWholeFile(path), first + second);
}

TEST_F(FileTest, AnEmptyAppendCreatesAnEmptyFile) {
    const std::string path = Path("empty");
    // Nothing is written, but the open still creates the file (O_CREAT on Linux, OPEN_ALWAYS on
    // Windows).
    ASSERT_TRUE(AppendToFile(path, ""));
    EXPECT_EQ(QueryFileSize(path), 0u);
    EXPECT_EQ(ReadWholeFile(path), "");
}

TEST_F(FileTest, MissingFilesAndFoldersFail) {
    const std::string missingFile = Path("missing");
    const std::string inMissingFolder = Path("missing-folder/file");
    EXPECT_EQ(QueryFileSize(missingFile), std::nullopt);
    EXPECT_EQ(ReadWholeFile(missingFile), std::nullopt);
    EXPECT_FALSE(AppendToFile(inMissingFolder, "x"));
    // On Linux, unlink gives ENOENT for both names; WindowsErrorFromErrno returns 2 here because
    // the parent is an existing folder, and 3 on the next line because it is not.
    EXPECT_EQ(DeleteFileAt(missingFile), 2u);
    EXPECT_EQ(DeleteFileAt(inMissingFolder), 3u);
}

TEST_F(FileTest, DeleteRemovesTheFile) {
    const std::string path = Path("doomed");
    Write(path, "x");
    EXPECT_EQ(DeleteFileAt(path), 0u);
    EXPECT_EQ(QueryFileSize(path), std::nullopt);
    // A second delete is an error and not a quiet success.
    EXPECT_EQ(DeleteFileAt(path), 2u);
}

TEST_F(FileTest, MoveReplacesTheTargetAndKeepsNothingOfIt) {
    const std::string from = Path("new");
    const std::string to = Path("old");
    Write(from, "new");
    Write(to, "old content that is longer");
    // The old target is longer, so reading exactly "new" shows it was replaced and not overwritten
    // in place.
    EXPECT_EQ(MoveFileReplacing(from, to), 0u);
    EXPECT_EQ(ReadWholeFile(to), "new");
    EXPECT_EQ(QueryFileSize(from), std::nullopt);
}

TEST_F(FileTest, MoveToAFreeNameCreatesIt) {
    const std::string from = Path("new");
    const std::string to = Path("free");
    Write(from, "new");
    EXPECT_EQ(MoveFileReplacing(from, to), 0u);
    EXPECT_EQ(ReadWholeFile(to), "new");
    EXPECT_EQ(QueryFileSize(from), std::nullopt);
}

struct FailingMoveCase {
    const char* name;
    bool sourceExists;
    const char* target;  // inside the test folder; "folder" names an existing folder
    uint32_t error;
};

class FailingMoveTest : public FileTest, public testing::WithParamInterface<FailingMoveCase> {};

TEST_P(FailingMoveTest, LeavesBothAsTheyWere) {
    const FailingMoveCase& c = GetParam();
    const std::string from = Path("source");
    const std::string to = Path(c.target);
    if (c.sourceExists) Write(from, "source");
    // The folder is made in every case, so the third case has a folder as its target and the last
    // check shows that no case disturbs it.
    std::filesystem::create_directory(test::PathFromUtf8(Path("folder")));
    // Only "target" is written as a file; "missing/target" cannot be, because its folder does not
    // exist.
    const bool targetIsFile = std::string_view(c.target) == "target";
    if (targetIsFile) Write(to, "target");

    EXPECT_EQ(MoveFileReplacing(from, to), c.error);
    EXPECT_EQ(ReadWholeFile(from), c.sourceExists ? std::optional<std::string>("source") : std::nullopt);
    if (targetIsFile) {
        EXPECT_EQ(ReadWholeFile(to), "target");
    }
    EXPECT_TRUE(std::filesystem::is_directory(test::PathFromUtf8(Path("folder"))));
}

// On Linux these are: ENOENT with the source gone (2), ENOENT with the target's folder missing
// (3), and EISDIR (5).
INSTANTIATE_TEST_SUITE_P(Cases, FailingMoveTest,
                         testing::Values(FailingMoveCase{"MissingSource", false, "target", 2},
                                         FailingMoveCase{"TargetInMissingFolder", true, "missing/target", 3},
                                         FailingMoveCase{"TargetIsAFolder", true, "folder", 5}),
                         [](const testing::TestParamInfo<FailingMoveCase>& param) {
                             // The name becomes the test's suffix, so each case needs a distinct
                             // name made of identifier characters.
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qvsky::platform
