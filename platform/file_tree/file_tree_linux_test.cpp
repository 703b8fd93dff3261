// The Linux stand-in's own rules: copies keep the mode bits, folders of machine-wide state are
// root's alone, a symbolic link is the reparse point and never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/file_tree/file_tree.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Only the permission bits are kept; EXPECT rather than ASSERT lets the calling test go on to
// report the mode it got.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The target starts with the default mode and must end with the source's 0750, set by the fchmod
// after the copy.
TEST(FileTreeLinuxTest, ACopyKeepsTheModeBits) {
    TempFolder folder;
    std::ofstream(folder.Utf8("program")) << "x";
    ASSERT_EQ(chmod(folder.Utf8("program").c_str(), 0750), 0);
    std::ofstream(folder.Utf8("target")) << "old";
    ASSERT_EQ(CopyFileReplacing(folder.Utf8("program"), folder.Utf8("target")), 0u);
    EXPECT_EQ(ModeOf(folder.Utf8("target")), 0750u);
}

// OwnerOnly applies to every level the call creates, the parent "updates" as well as
// "transaction".
TEST(FileTreeLinuxTest, OwnerOnlyFoldersAreClosedToOthers) {
    TempFolder folder;
    ASSERT_EQ(CreateFolderWithParents(folder.Utf8("updates/transaction"), FolderAccess::OwnerOnly), 0u);
    EXPECT_EQ(ModeOf(folder.Utf8("updates")), 0700u);
    EXPECT_EQ(ModeOf(folder.Utf8("updates/transaction")), 0700u);
    ASSERT_EQ(CreateFolderWithParents(folder.Utf8("bin")), 0u);
    EXPECT_EQ(ModeOf(folder.Utf8("bin")), 0755u);
}

// The link leads out of the tree: the walk reports it as a reparse point without entering it, and
// removing the tree unlinks it while the file outside stays.
TEST(FileTreeLinuxTest, ALinkIsAReparsePointThatIsNeverFollowed) {
    TempFolder folder;
    fs::create_directories(folder.Utf8("outside"));
    std::ofstream(folder.Utf8("outside/kept")) << "x";
    fs::create_directories(folder.Utf8("tree"));
    fs::create_directory_symlink(folder.Utf8("outside"), folder.Utf8("tree/link"));
    std::map<std::string, TreeEntryKind> seen;
    ASSERT_EQ(WalkFolderTree(folder.Utf8("tree"),
                             [&](const TreeEntry& entry) {
                                 seen[entry.relativePath] = entry.kind;
                                 return WalkStep::Continue;
                             }),
              0u);
    EXPECT_EQ(seen, (std::map<std::string, TreeEntryKind>{{"link", TreeEntryKind::ReparsePoint}}));
    uint32_t attributes = 0;
    ASSERT_EQ(QueryAttributes(folder.Utf8("tree/link"), attributes), 0u);
    EXPECT_NE(attributes & kFileAttributeReparsePoint, 0u);
    ASSERT_EQ(RemoveFolderTree(folder.Utf8("tree")), 0u);
    EXPECT_TRUE(fs::exists(folder.Utf8("outside/kept")));
}

// FinalPathOf opens exactly the given name, so "NAME" finds nothing when only "Name" exists.
TEST(FileTreeLinuxTest, NamesDifferingInCaseAreDifferentFiles) {
    EXPECT_FALSE(FileNamesIgnoreCase());
    TempFolder folder;
    std::ofstream(folder.Utf8("Name")) << "x";
    std::string finalPath;
    EXPECT_EQ(FinalPathOf(folder.Utf8("NAME"), finalPath), kErrorFileNotFound);
}

}  // namespace
}  // namespace qvsky::platform
