/*
 * Checks the contract of the file tree functions that both backends must keep: creating and
 * removing folders, write-through writing, copying, moving, deleting, shared reading, walking,
 * attributes, final paths, the volume flush and the change observer. Each test builds its files in
 * a TempFolder with the standard library's streams and filesystem calls, so every result is
 * checked against a writer and reader outside the facility. Paths are UTF-8 strings, turned into
 * filesystem paths by PathFromUtf8.
 */
#include "platform/file_tree/file_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <string>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

namespace fs = std::filesystem;
using test::PathFromUtf8;
using test::TempFolder;

// Binary mode keeps every byte as given; whether the write succeeded is not checked here.
void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(PathFromUtf8(path), std::ios::binary) << bytes;
}

// A missing file reads as an empty string.
std::string Read(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The second create proves an existing folder is 0, a file in the way gives kErrorAlreadyExists,
// and removing an already removed tree gives kErrorFileNotFound.
TEST(FileTreeTest, CreatesFoldersWithTheirParentsAndRemovesATree) {
    TempFolder folder;
    const std::string deep = folder.Utf8("a/b/c");
    ASSERT_EQ(CreateFolderWithParents(deep), 0u);
    EXPECT_EQ(CreateFolderWithParents(deep), 0u) << "an existing folder is fine";
    Put(folder.Utf8("a/b/file"), "x");
    EXPECT_EQ(CreateFolderWithParents(folder.Utf8("a/b/file")), kErrorAlreadyExists);
    EXPECT_EQ(RemoveEmptyFolder(folder.Utf8("a/b")), kErrorDirNotEmpty);
    ASSERT_EQ(RemoveFolderTree(folder.Utf8("a")), 0u);
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder.Utf8("a"))));
    EXPECT_EQ(RemoveFolderTree(folder.Utf8("a")), kErrorFileNotFound);
}

// The 70000-byte write is more than one 64 KiB chunk of the Linux copy, so the copy takes two
// passes; the target then holds 6 + 70000 = 70006 bytes.
TEST(FileTreeTest, WritesThroughCopiesMovesAndDeletes) {
    TempFolder folder;
    WriteThroughFile file;
    ASSERT_EQ(file.Create(folder.Utf8("written")), 0u);
    ASSERT_EQ(file.Write("first "), 0u);
    ASSERT_EQ(file.Write(std::string(70000, 'z')), 0u);
    ASSERT_EQ(file.Flush(), 0u);
    ASSERT_EQ(file.Close(), 0u);
    EXPECT_EQ(Read(folder.Utf8("written")), "first " + std::string(70000, 'z'));

    Put(folder.Utf8("target"), "old");
    ASSERT_EQ(CopyFileReplacing(folder.Utf8("written"), folder.Utf8("target")), 0u);
    EXPECT_EQ(Read(folder.Utf8("target")).size(), 70006u);
    ASSERT_EQ(MoveFileWriteThrough(folder.Utf8("written"), folder.Utf8("target")), 0u);
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder.Utf8("written"))));
    EXPECT_EQ(FlushFileWriteThrough(folder.Utf8("target")), 0u);
    EXPECT_EQ(RemoveFile(folder.Utf8("target")), 0u);
    EXPECT_EQ(RemoveFile(folder.Utf8("target")), kErrorFileNotFound);
    EXPECT_EQ(CopyFileReplacing(folder.Utf8("missing"), folder.Utf8("target")), kErrorFileNotFound);
    EXPECT_EQ(FlushFileWriteThrough(folder.Utf8("missing")), kErrorFileNotFound);
}

// The 16-byte buffer takes all 7 bytes at once, so the second read is the end of the file, with 0
// bytes read.
TEST(FileTreeTest, ReadsASharedForReadingFile) {
    TempFolder folder;
    Put(folder.Utf8("file"), "content");
    ReadSharedFile file;
    ASSERT_EQ(file.Open(folder.Utf8("file")), 0u);
    uint64_t size = 0;
    ASSERT_EQ(file.Size(size), 0u);
    EXPECT_EQ(size, 7u);
    char buffer[16] = {};
    size_t read = 0;
    ASSERT_EQ(file.Read(buffer, sizeof buffer, read), 0u);
    EXPECT_EQ(std::string(buffer, read), "content");
    ASSERT_EQ(file.Read(buffer, sizeof buffer, read), 0u);
    EXPECT_EQ(read, 0u);
    ReadSharedFile missing;
    EXPECT_EQ(missing.Open(folder.Utf8("missing")), kErrorFileNotFound);
}

// "a/skipped" is visited but "a/skipped/hidden" is not, because SkipFolder leaves out only the
// folder's contents. Order is checked only between a folder and what it holds, as the file
// system's order is otherwise unspecified. A missing root must give an error.
TEST(FileTreeTest, WalksFoldersBeforeWhatTheyHoldAndCanSkipOne) {
    TempFolder folder;
    fs::create_directories(PathFromUtf8(folder.Utf8("a/skipped")));
    Put(folder.Utf8("a/file"), "x");
    Put(folder.Utf8("a/skipped/hidden"), "x");
    Put(folder.Utf8("top"), "x");
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    std::map<std::string, TreeEntryKind> seen;
    std::vector<std::string> order;
    ASSERT_EQ(WalkFolderTree(folder.Utf8(),
                             [&](const TreeEntry& entry) {
                                 seen[entry.relativePath] = entry.kind;
                                 order.push_back(entry.relativePath);
                                 return entry.name == "skipped" ? WalkStep::SkipFolder : WalkStep::Continue;
                             }),
              0u);
    const std::map<std::string, TreeEntryKind> expected = {{"a", TreeEntryKind::Folder},
                                                           {"a" + separator + "file", TreeEntryKind::File},
                                                           {"a" + separator + "skipped", TreeEntryKind::Folder},
                                                           {"top", TreeEntryKind::File}};
    EXPECT_EQ(seen, expected);
    const auto position = [&](const std::string& path) {
        return std::find(order.begin(), order.end(), path) - order.begin();
    };
    EXPECT_LT(position("a"), position("a" + separator + "file"));
    EXPECT_NE(WalkFolderTree(folder.Utf8("missing"), [](const TreeEntry&) { return WalkStep::Continue; }), 0u);
}

// 0x80 is the normal attribute, which clears read-only; the folder must report the folder bit.
TEST(FileTreeTest, KeepsAndClearsTheReadOnlyAttribute) {
    TempFolder folder;
    Put(folder.Utf8("file"), "x");
    ASSERT_EQ(SetAttributes(folder.Utf8("file"), kFileAttributeReadOnly), 0u);
    uint32_t attributes = 0;
    ASSERT_EQ(QueryAttributes(folder.Utf8("file"), attributes), 0u);
    EXPECT_NE(attributes & kFileAttributeReadOnly, 0u);
    ASSERT_EQ(SetAttributes(folder.Utf8("file"), 0x80), 0u);
    ASSERT_EQ(QueryAttributes(folder.Utf8("file"), attributes), 0u);
    EXPECT_EQ(attributes & kFileAttributeReadOnly, 0u);
    ASSERT_EQ(QueryAttributes(folder.Utf8(), attributes), 0u);
    EXPECT_NE(attributes & kFileAttributeFolder, 0u);
    EXPECT_EQ(QueryAttributes(folder.Utf8("missing"), attributes), kErrorFileNotFound);
}

// A read-only file is no obstacle to removing or replacing it, on either backend (POSIX never looks
// at a file's own mode for that): the removal, a tree's removal, the replacing copy and the replacing
// move all go through; what replaces it brings its own attributes.
TEST(FileTreeTest, RemovesAndReplacesReadOnlyFiles) {
    // The lambda helper uses ASSERT, which ends only the lambda, so a failed attribute change is
    // reported but the test goes on.
    TempFolder folder;
    const auto readOnly = [&](const std::string& name, const std::string& bytes) {
        Put(folder.Utf8(name), bytes);
        ASSERT_EQ(SetAttributes(folder.Utf8(name), kFileAttributeReadOnly), 0u);
    };
    readOnly("removed", "x");
    EXPECT_EQ(RemoveFile(folder.Utf8("removed")), 0u);
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder.Utf8("removed"))));

    ASSERT_EQ(CreateFolderWithParents(folder.Utf8("tree/below")), 0u);
    readOnly("tree/below/file", "x");
    EXPECT_EQ(RemoveFolderTree(folder.Utf8("tree")), 0u);
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder.Utf8("tree"))));

    readOnly("moved onto", "old");
    Put(folder.Utf8("new"), "new by move");
    EXPECT_EQ(MoveFileWriteThrough(folder.Utf8("new"), folder.Utf8("moved onto")), 0u);
    EXPECT_EQ(Read(folder.Utf8("moved onto")), "new by move");
    uint32_t attributes = 0;
    ASSERT_EQ(QueryAttributes(folder.Utf8("moved onto"), attributes), 0u);
    EXPECT_EQ(attributes & kFileAttributeReadOnly, 0u);

    readOnly("copied onto", "old");
    Put(folder.Utf8("source"), "new by copy");
    EXPECT_EQ(CopyFileReplacing(folder.Utf8("source"), folder.Utf8("copied onto")), 0u);
    EXPECT_EQ(Read(folder.Utf8("copied onto")), "new by copy");
}

// The final path names the same folder, with no long-path prefix before a drive letter.
TEST(FileTreeTest, TellsTheFinalPathWithoutTheLongPathPrefix) {
    // rfind(prefix, 0) is 0 only when the path starts with the prefix, so EXPECT_NE checks its
    // absence; fs::equivalent checks that both paths name the same folder.
    TempFolder folder;
    fs::create_directories(PathFromUtf8(folder.Utf8("sub")));
    std::string finalPath;
    ASSERT_EQ(FinalPathOf(folder.Utf8("sub"), finalPath), 0u);
    EXPECT_NE(finalPath.rfind("\\\\?\\", 0), 0u) << finalPath;
    EXPECT_TRUE(fs::equivalent(PathFromUtf8(finalPath), PathFromUtf8(folder.Utf8("sub"))));
    EXPECT_EQ(FinalPathOf(folder.Utf8("missing"), finalPath), kErrorFileNotFound);
    EXPECT_EQ(finalPath, "");
}

TEST(FileTreeTest, FlushesTheVolume) {
    TempFolder folder;
    // Any of the three results passes, because whether a volume may be flushed depends on the
    // account and the platform running the test.
    const uint32_t error = FlushVolume(folder.Utf8());
    // Windows lets only an administrator flush a volume; Wine does not flush a volume at all (1).
    EXPECT_TRUE(error == 0 || error == kErrorAccessDenied || error == kErrorInvalidFunction) << error;
}

// Fails every delete with a sharing violation before it runs and records the kind of each change
// that succeeded.
class RecordingObserver final : public FileChangeObserver {
public:
    uint32_t Before(const FileChange& change) override {
        return change.kind == FileChangeKind::Delete ? kErrorSharingViolation : 0;
    }
    void After(const FileChange& change) override { kinds.push_back(change.kind); }
    std::vector<FileChangeKind> kinds;
};

// Put writes with std::ofstream, outside the facility, so the observer never sees it. The refused
// delete leaves "copy" in place and is not recorded; only the missing level "new" is created,
// giving one CreateFolder. The observer is cleared before the checks, while the local observer
// still exists.
TEST(FileTreeTest, TheObserverSeesEachChangeAndCanFailIt) {
    TempFolder folder;
    RecordingObserver observer;
    SetFileChangeObserver(&observer);
    Put(folder.Utf8("file"), "x");
    const uint32_t copied = CopyFileReplacing(folder.Utf8("file"), folder.Utf8("copy"));
    const uint32_t deleted = RemoveFile(folder.Utf8("copy"));
    const uint32_t created = CreateFolderWithParents(folder.Utf8("new"));
    SetFileChangeObserver(nullptr);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(deleted, kErrorSharingViolation);
    EXPECT_TRUE(fs::exists(PathFromUtf8(folder.Utf8("copy"))));
    EXPECT_EQ(created, 0u);
    const std::vector<FileChangeKind> expected = {FileChangeKind::Copy, FileChangeKind::CreateFolder};
    EXPECT_EQ(observer.kinds, expected);
}

}  // namespace
}  // namespace qvsky::platform
