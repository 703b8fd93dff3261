#include "platform/testing/file_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "platform/file_tree/file_tree.h"
#include "platform/testing/file_journal_format.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform::test {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A watched folder with a journal beside it, and the folder rebuilt after the power cut.
class PowerCutTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(PathFromUtf8(Watched()));
        std::ofstream(PathFromUtf8(Watched("old.txt")), std::ios::binary) << "old";
        ASSERT_TRUE(EnableFileJournal({temp_.Utf8("journal"), Watched(), JournalStop::None, 0}));
    }
    void TearDown() override { DisableFileJournal(); }

    std::string Watched(const std::string& name = {}) const {
        return temp_.Utf8(name.empty() ? std::string("watched") : "watched/" + name);
    }

    std::map<std::string, std::string> Rebuilt() {
        DisableFileJournal();
        EXPECT_TRUE(RebuildAfterPowerCut(temp_.Utf8("journal"), temp_.Utf8("rebuilt")));
        std::map<std::string, std::string> files;
        const fs::path root = PathFromUtf8(temp_.Utf8("rebuilt"));
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
            files[std::string(name.begin(), name.end())] = entry.is_directory() ? "<folder>" : Read(entry.path());
        }
        return files;
    }

    void Write(const std::string& name, const std::string& bytes, bool flush) {
        WriteThroughFile file;
        ASSERT_EQ(file.Create(Watched(name)), 0u);
        ASSERT_EQ(file.Write(bytes), 0u);
        if (flush) {
            ASSERT_EQ(file.Flush(), 0u);
        }
        ASSERT_EQ(file.Close(), 0u);
    }

    TempFolder temp_;
};

TEST_F(PowerCutTest, AMoveForcedByALaterFlushSurvives) {
    ASSERT_EQ(CopyFileReplacing(Watched("old.txt"), Watched("copy.txt")), 0u);
    ASSERT_EQ(FlushFileWriteThrough(Watched("copy.txt")), 0u);
    ASSERT_EQ(RemoveFile(Watched("old.txt")), 0u);
    ASSERT_EQ(CreateFolderWithParents(Watched("sub")), 0u);
    ASSERT_EQ(FlushFileWriteThrough(Watched("copy.txt")), 0u);
    ASSERT_EQ(RemoveFile(Watched("copy.txt")), 0u);  // after the last flush: undone
    const std::map<std::string, std::string> expected = {{"copy.txt", "old"}, {"sub", "<folder>"}};
    EXPECT_EQ(Rebuilt(), expected);
}

TEST_F(PowerCutTest, AnUnflushedCopyReadsAsZeros) {
    ASSERT_EQ(CopyFileReplacing(Watched("old.txt"), Watched("copy.txt")), 0u);
    ASSERT_EQ(CreateFolderWithParents(Watched("sub")), 0u);
    Write("sub/flushed.txt", "flushed", true);  // also forces the copy's name to the disk
    const std::map<std::string, std::string> expected = {
        {"copy.txt", std::string(3, '\0')}, {"old.txt", "old"}, {"sub", "<folder>"}, {"sub/flushed.txt", "flushed"}};
    EXPECT_EQ(Rebuilt(), expected);
}

TEST_F(PowerCutTest, NameChangesAfterTheLastBarrierAreUndone) {
    Write("new.txt", "new", false);  // write-through content, but its name was never forced
    const std::map<std::string, std::string> expected = {{"old.txt", "old"}};
    EXPECT_EQ(Rebuilt(), expected);
}

TEST_F(PowerCutTest, AWriteThroughMoveKeepsTheNamesBeforeIt) {
    Write("record.tmp", "record", true);
    ASSERT_EQ(MoveFileWriteThrough(Watched("record.tmp"), Watched("old.txt")), 0u);
    const std::map<std::string, std::string> expected = {{"old.txt", "record"}};
    EXPECT_EQ(Rebuilt(), expected);
}

// The base holds the folder as it was even where a file was overwritten in place after it was taken.
TEST_F(PowerCutTest, AFileOverwrittenAfterTheBaseKeepsItsOldContentOnTheDisk) {
    std::ofstream(PathFromUtf8(temp_.Utf8("source.txt")), std::ios::binary) << "overwritten";
    ASSERT_EQ(CopyFileReplacing(temp_.Utf8("source.txt"), Watched("old.txt")), 0u);  // never flushed
    const std::map<std::string, std::string> expected = {{"old.txt", "old"}};
    EXPECT_EQ(Rebuilt(), expected);
}

// What may run stays runnable, and a folder of root's alone stays so, whatever the change that made it.
TEST_F(PowerCutTest, PermissionBitsOfFilesAndFoldersAreKept) {
    if (FileNamesIgnoreCase()) GTEST_SKIP() << "Windows files carry no permission bits";
    const fs::perms runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    fs::permissions(PathFromUtf8(Watched("old.txt")), runnable);
    ASSERT_EQ(CopyFileReplacing(Watched("old.txt"), Watched("copy")), 0u);
    ASSERT_EQ(CreateFolderWithParents(Watched("private"), FolderAccess::OwnerOnly), 0u);
    Write("private/moved.tmp", "moved", true);
    fs::permissions(PathFromUtf8(Watched("private/moved.tmp")), runnable);
    ASSERT_EQ(MoveFileWriteThrough(Watched("private/moved.tmp"), Watched("private/moved")), 0u);
    DisableFileJournal();
    ASSERT_TRUE(RebuildAfterPowerCut(temp_.Utf8("journal"), temp_.Utf8("rebuilt")));
    const std::map<std::string, fs::perms> expected = {
        {"copy", runnable}, {"private", fs::perms::owner_all}, {"private/moved", runnable}};
    for (const auto& [name, permissions] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::status(PathFromUtf8(temp_.Utf8("rebuilt/" + name))).permissions() & fs::perms::mask, permissions);
    }
}

// The image after k changes moves only at a barrier: a change whose name never reached the disk
// leaves the image of the change before it.
TEST_F(PowerCutTest, TheImageAfterEachChangeMovesAtBarriers) {
    Write("a.txt", "a", false);                              // 1 create, 2 write
    ASSERT_EQ(FlushFileWriteThrough(Watched("a.txt")), 0u);  // 3 flush
    ASSERT_EQ(RemoveFile(Watched("old.txt")), 0u);           // 4 delete
    DisableFileJournal();
    std::vector<std::optional<PowerCutImage>> images;
    for (uint64_t k = 0; k <= 4; ++k) images.push_back(ImageAfterPowerCut(temp_.Utf8("journal"), k));
    for (const auto& image : images) ASSERT_TRUE(image.has_value());
    EXPECT_EQ(images[0], images[1]);
    EXPECT_EQ(images[1], images[2]);
    EXPECT_NE(images[2], images[3]);
    EXPECT_EQ(images[3], images[4]);
    EXPECT_EQ(images[3]->files.at("a.txt").content, "a");
    EXPECT_EQ(images[3]->files.count("old.txt"), 1u);
    EXPECT_EQ(ChangesThatMoveTheDisk(temp_.Utf8("journal")), std::vector<uint64_t>{3});
}

// A file is put in place by its creation, a copy to it or a move onto it; a write into it, its flush
// and its deletion are not.
TEST_F(PowerCutTest, TheChangesThatPlaceAFile) {
    Write("record.tmp", "one", true);                                               // 1 create, 2 write, 3 flush
    ASSERT_EQ(MoveFileWriteThrough(Watched("record.tmp"), Watched("record")), 0u);  // 4 move
    ASSERT_EQ(CopyFileReplacing(Watched("old.txt"), Watched("record")), 0u);        // 5 copy
    ASSERT_EQ(RemoveFile(Watched("record")), 0u);                                   // 6 delete
    Write("record", "two", false);                                                  // 7 create, 8 write
    DisableFileJournal();
    EXPECT_EQ(ChangesThatPlace(temp_.Utf8("journal"), "record"), (std::vector<uint64_t>{4, 5, 7}));
    EXPECT_EQ(ChangesThatPlace(temp_.Utf8("journal"), "record.tmp"), std::vector<uint64_t>{1});
}

TEST(FileJournalFormatTest, RoundTripsAndRefusesCutRecords) {
    JournalRecord record;
    record.kind = JournalKind::Write;
    record.path = "a/b";
    record.offset = 65536;
    record.writeThrough = true;
    record.content = std::string("x,\0:y", 5);
    const std::string bytes = EncodeJournalRecord(record) + EncodeJournalRecord(JournalRecord{});
    const auto decoded = DecodeJournal(bytes);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].content, record.content);
    EXPECT_EQ((*decoded)[0].offset, 65536u);
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        if (cut == EncodeJournalRecord(record).size()) continue;
        EXPECT_FALSE(DecodeJournal(bytes.substr(0, cut))) << cut;
    }
}

}  // namespace
}  // namespace qvsky::platform::test
