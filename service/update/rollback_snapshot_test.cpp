/*
 * Tests the rollback snapshot on temporary install trees: which files a snapshot lists or refuses,
 * the manifest's exact text, the parser's rules and whether a rollback puts the tree back. Helpers
 * fill a tree as the setup program finds it and apply an update over it. Snapshot means take then
 * write, and Rollback means read, verify, then restore. A failure-injection test counts the file
 * changes of one full rollback, then fails each change in turn and checks that a second rollback
 * ends equal to the snapshot. Parameterized tests cover manifest texts and how the walk classifies
 * paths.
 */
#include "service/update/rollback_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/program_names/program_names.h"
#include "service/update/install_walk.h"
#include "service/update/testing/change_failures.h"
#include "service/update/testing/install_tree.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

using test::InstallTree;
namespace fs = std::filesystem;

const std::string kProgram(platform::kServiceProgramFileName);

// An installation as the setup program finds it: a service program, a library, files the walk leaves
// out (logs, cache, staged setup, the updates directory) and a log name in a subfolder, which is taken.
void FillInstallation(const InstallTree& tree) {
    // Adds a library to the service program the tree already holds. The tree also gets an empty
    // file, a log name in a subfolder that the walk keeps, and root files the walk leaves out.
    tree.Put("bin/engine.dll", "engine 1");
    tree.Put("bin/empty.dat", "");
    tree.Put("sub/qvskyapi.log", "an ordinary file in a subfolder");
    tree.Put("qvskyapi.log", "service log");
    tree.Put("QVSkyAPI_blocks.log", "block history");
    tree.Put("cache.bin", "policy cache");
    // The staged setup program at the root and anything under updates are left out, so neither
    // appears in the entries.
    tree.Put(std::string(platform::kSetupProgramFileName), "staged setup");
    tree.Put("updates/QVSkyUpdateMonitor-1234.exe", "monitor copy");
}

// The manifest that Rollback reads is the one written here.
bool Snapshot(const InstallTree& tree, std::vector<SnapshotEntry>& entries) {
    return TakeRollbackSnapshot(tree.Path(), entries, tree.checks) && WriteSnapshotManifest(tree.Path(), entries);
}

// Verify runs before restore, so a bad mirror fails the rollback before any file is deleted.
bool Rollback(const InstallTree& tree) {
    std::vector<SnapshotEntry> entries;
    return ReadSnapshotManifest(tree.Path(), entries) && VerifyRollbackSnapshot(tree.Path(), entries, tree.checks) &&
           RestoreRollbackSnapshot(tree.Path(), entries, tree.checks);
}

// What the setup program does: adds files and a folder, replaces a file, deletes one, writes the logs.
void Update(const InstallTree& tree) {
    // The replacement is longer, so the restore must also shrink the file back to the 8 bytes of
    // "engine 1".
    tree.Put("bin/engine.dll", "engine 2, longer than before");
    tree.Put("bin/added.dll", "added");
    tree.Put("plugins/deep/plugin.dll", "plugin");
    // Replaces the service program with untrusted content, so the restore must bring back the
    // trusted copy for its final check to pass.
    tree.Put(kProgram, "service program 4.0.7.0");
    // Deletes a listed file, which the restore must recreate from its mirror.
    fs::remove(tree.Native("sub/qvskyapi.log"));
    // The walk leaves the root log out, so its grown text survives the rollback and the tests
    // expect it afterwards.
    tree.Put("qvskyapi.log", "service log, grown");
    // Under updates, which the walk leaves out, so the rollback neither lists this file nor
    // deletes it.
    tree.Put("updates/other.txt", "kept");
}

TEST(TakeRollbackSnapshotTest, ListsEveryInstalledFileInByteOrderAndLeavesOutTheRest) {
    InstallTree tree;
    FillInstallation(tree);
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(Snapshot(tree, entries));
    std::vector<std::string> paths;
    for (const SnapshotEntry& entry : entries) paths.push_back(entry.path);
    // Paths are in byte order. The root log, block history, cache, staged setup and the updates
    // copy are absent, while sub/qvskyapi.log is present.
    const std::vector<std::string> expected = {kProgram, "bin/empty.dat", "bin/engine.dll", "sub/qvskyapi.log"};
    EXPECT_EQ(paths, expected);
    // entries[2] is bin/engine.dll, and "engine 1" is 8 bytes.
    EXPECT_EQ(entries[2].size, 8u);
    EXPECT_EQ(entries[2].sha256, FileSha256Hex(tree.Path() + "/bin/engine.dll"));
    std::vector<SnapshotEntry> read;
    ASSERT_TRUE(ReadSnapshotManifest(tree.Path(), read));
    // The manifest round-trips to the same paths, sizes and digests.
    EXPECT_EQ(read, entries);
    // The mirror holds the content the file had when the snapshot was taken.
    EXPECT_EQ(
        InstallTree::Read(platform::test::PathFromUtf8(RollbackSnapshotDirectory(tree.Path())) / "bin" / "engine.dll"),
        "engine 1");
}

TEST(TakeRollbackSnapshotTest, WritesTheManifestCompactWithSortedKeys) {
    InstallTree tree;
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(Snapshot(tree, entries));
    // The whole manifest of a tree holding only the 23-byte service program: no whitespace, and
    // keys sorted at both levels.
    EXPECT_EQ(
        InstallTree::Read(platform::test::PathFromUtf8(SnapshotManifestPath(tree.Path()))),
        R"({"files":[{"path":")" + kProgram + R"(","sha256":")" + entries[0].sha256 + R"(","size":23}],"schema":1})");
}

// Three ways to lack a trusted program: no program at all, a program whose content does not match,
// and an empty built-in digest.
TEST(TakeRollbackSnapshotTest, RefusesAnInstallationWithoutATrustedServiceProgram) {
    InstallTree missing;
    fs::remove(missing.Native(kProgram));
    missing.Put("other.dll", "x");
    std::vector<SnapshotEntry> entries;
    EXPECT_FALSE(TakeRollbackSnapshot(missing.Path(), entries, missing.checks));

    InstallTree untrusted;
    untrusted.Put(kProgram, "a service program of unknown origin");
    EXPECT_FALSE(TakeRollbackSnapshot(untrusted.Path(), entries, untrusted.checks));

    InstallTree emptyDigest;
    emptyDigest.checks.trust.builtInSha256.clear();
    EXPECT_FALSE(TakeRollbackSnapshot(emptyDigest.Path(), entries, emptyDigest.checks))
        << "an empty built-in digest accepts nothing";
}

TEST(TakeRollbackSnapshotTest, RefusesTheFileAfterTheLastOfTheFileLimit) {
    InstallTree tree(true);
    // These 8191 files plus the one other file in the tree reach exactly kMaxSnapshotFiles, which
    // is still accepted. Adding one more file is refused.
    for (size_t i = 1; i < kMaxSnapshotFiles; ++i) tree.Put("many/" + std::to_string(i), "");
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(TakeRollbackSnapshot(tree.Path(), entries, tree.checks));
    EXPECT_EQ(entries.size(), kMaxSnapshotFiles);
    tree.Put("many/one-more", "");
    EXPECT_FALSE(TakeRollbackSnapshot(tree.Path(), entries, tree.checks));
}

TEST(TakeRollbackSnapshotTest, AcceptsExactlyTwoGibibytesInTotal) {
    for (const uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE(extra);
        InstallTree tree;
        tree.Put("large.bin", "x");
        // With extra 0 the sizes add to 23 + (0x80000000 - 23) = 0x80000000, exactly the limit, so
        // the snapshot is taken. With extra 1 the total is one byte over and the snapshot is
        // refused.
        tree.checks.fileSize = [&](const std::string& path) -> std::optional<uint64_t> {
            // The service program counts its 23 bytes; the other file claims the rest of the limit.
            return path.find("large.bin") != std::string::npos ? kMaxSnapshotBytes - 23 + extra : 23;
        };
        std::vector<SnapshotEntry> entries;
        EXPECT_EQ(TakeRollbackSnapshot(tree.Path(), entries, tree.checks), extra == 0);
    }
}

// A link the walk visits makes the snapshot fail. A link named cache.bin at the root is left out
// by the walk and never examined, so only the service program is listed.
TEST(TakeRollbackSnapshotTest, RefusesALinkAndSkipsALeftOutOne) {
    InstallTree linked;
    linked.Put("target.dll", "x");
    std::error_code error;
    fs::create_symlink(linked.Native("target.dll"), linked.Native("sub-link.dll"), error);
    // Making symbolic links can need rights the test process may not have; the test is skipped in
    // that case.
    if (error) GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
    std::vector<SnapshotEntry> entries;
    EXPECT_FALSE(TakeRollbackSnapshot(linked.Path(), entries, linked.checks));

    InstallTree leftOut;
    fs::create_symlink(leftOut.Native(kProgram), leftOut.Native("cache.bin"));
    EXPECT_TRUE(TakeRollbackSnapshot(leftOut.Path(), entries, leftOut.checks));
    EXPECT_EQ(entries.size(), 1u);
}

TEST(FlushInstallTreeTest, FlushesEveryFileAndNeedsOne) {
    InstallTree tree;
    FillInstallation(tree);
    // Succeeds on a filled tree, and fails when the walk finds only left-out files, because then
    // no file was flushed.
    EXPECT_TRUE(FlushInstallTree(tree.Path()));
    InstallTree onlyLeftOut;
    fs::remove(onlyLeftOut.Native(kProgram));
    onlyLeftOut.Put("qvskyapi.log", "x");
    EXPECT_FALSE(FlushInstallTree(onlyLeftOut.Path()));
}

TEST(RestoreRollbackSnapshotTest, PutsTheInstallationBackAndKeepsWhatWasLeftOut) {
    InstallTree tree;
    FillInstallation(tree);
    fs::create_directories(tree.Native("empty-before"));
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(Snapshot(tree, entries));
    std::map<std::string, std::string> expected = tree.Files();
    Update(tree);
    tree.Put("plugins/qvskyapi.log", "");  // not left out below the top: deleted, and its folder with it
    ASSERT_TRUE(Rollback(tree));
    // The root log is left out, so it keeps the update's text instead of the snapshot's.
    expected["qvskyapi.log"] = "service log, grown";
    EXPECT_EQ(tree.Files(), expected);
    // plugins held only files that are not in the snapshot, so it is emptied and removed.
    EXPECT_FALSE(fs::exists(tree.Native("plugins")));
    EXPECT_FALSE(fs::exists(tree.Native("empty-before"))) << "only parents of listed files come back";
    // The updates directory is left out, so files in it, old or new, survive untouched.
    EXPECT_EQ(InstallTree::Read(tree.Native("updates/other.txt")), "kept");
    EXPECT_EQ(InstallTree::Read(tree.Native("updates/QVSkyUpdateMonitor-1234.exe")), "monitor copy");
}

TEST(RestoreRollbackSnapshotTest, AFolderHoldingALeftOutFileStays) {
    InstallTree tree;
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(Snapshot(tree, entries));
    tree.Put("added/file.dll", "x");
    ASSERT_TRUE(Rollback(tree));
    // A folder created after the snapshot that holds only an unlisted file is removed along with
    // the file.
    EXPECT_FALSE(fs::exists(tree.Native("added")));
    // The set of kept paths alone decides: a folder that still holds a kept file is not removed.
    tree.Put("kept/file.dll", "x");
    std::vector<SnapshotEntry> keep = entries;
    // The size 1 matches the single byte "x". Only the deletion pass runs here, so this set of
    // keys alone decides what stays.
    keep.push_back({"kept/file.dll", 1, FileSha256Hex(tree.Path() + "/kept/file.dll")});
    EXPECT_TRUE(RemoveFilesNotInSnapshot(tree.Path(), KeptSnapshotPaths(keep)));
    EXPECT_TRUE(fs::exists(tree.Native("kept/file.dll")));
}

TEST(RestoreRollbackSnapshotTest, AChangedMirrorStopsTheRollbackBeforeAnyDeletion) {
    InstallTree tree;
    FillInstallation(tree);
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(Snapshot(tree, entries));
    Update(tree);
    // Files(true) also lists paths under updates, as the erased mirror key shows.
    const std::map<std::string, std::string> updated = tree.Files(true);
    const fs::path mirror = platform::test::PathFromUtf8(RollbackSnapshotDirectory(tree.Path())) / "bin" / "engine.dll";
    std::ofstream(mirror, std::ios::binary | std::ios::trunc) << "engine X";
    EXPECT_FALSE(Rollback(tree));
    std::map<std::string, std::string> now = tree.Files(true);
    // Apart from the overwritten mirror, every file, including the snapshot tree, is exactly as
    // the update left it, so nothing was deleted or restored.
    now.erase("updates/transaction/rollback-snapshot/bin/engine.dll");
    std::map<std::string, std::string> before = updated;
    before.erase("updates/transaction/rollback-snapshot/bin/engine.dll");
    EXPECT_EQ(now, before);
}

// A restore that fails at each file change in turn, run again, ends equal to the snapshot.
TEST(RestoreRollbackSnapshotTest, ARestoreFailedAtAnyChangeEndsRightWhenRunAgain) {
    uint64_t changes = 0;
    {
        InstallTree tree;
        FillInstallation(tree);
        std::vector<SnapshotEntry> entries;
        ASSERT_TRUE(Snapshot(tree, entries));
        Update(tree);
        // While active, the counter records every file change the rollback makes, and Seen() gives
        // the total.
        test::ChangeFailures counter;
        ASSERT_TRUE(Rollback(tree));
        changes = counter.Seen();
    }
    ASSERT_GT(changes, 10u);
    // Each run builds a fresh tree and makes change number failAt fail. The first rollback's
    // result is ignored.
    for (uint64_t failAt = 1; failAt <= changes; ++failAt) {
        SCOPED_TRACE(failAt);
        InstallTree tree;
        FillInstallation(tree);
        std::vector<SnapshotEntry> entries;
        ASSERT_TRUE(Snapshot(tree, entries));
        std::map<std::string, std::string> expected = tree.Files();
        expected["qvskyapi.log"] = "service log, grown";
        Update(tree);
        {
            // Some failures end the restore, others (deleting an old temporary file, removing a
            // folder) it passes over.
            test::ChangeFailures failure(failAt);
            Rollback(tree);
        }
        // The second rollback runs with no injected failure. It must succeed from whatever the
        // first one left and end equal to the snapshot, with the root log keeping the update's
        // text.
        ASSERT_TRUE(Rollback(tree));
        EXPECT_EQ(tree.Files(), expected);
    }
}

// One manifest text and whether ParseSnapshotManifest accepts it; name becomes the test name.
struct ManifestCase {
    std::string name;
    std::string text;
    bool accepted;
};

class ManifestReaderTest : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestReaderTest, AcceptsOnlyAWholeValidManifest) {
    // A stale entry set beforehand shows that a refused manifest empties the output.
    std::vector<SnapshotEntry> entries = {{"stale", 1, ""}};
    EXPECT_EQ(ParseSnapshotManifest(GetParam().text, entries), GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_TRUE(entries.empty());
    }
}

// Sixty-four lower-case hex characters: a well-formed digest that matches no file.
const std::string kDigest(64, 'a');

// Builds one file object. extra is spliced in after size, inside the braces, and size is raw JSON
// text, so negative or quoted sizes can be written.
std::string File(const std::string& path, const std::string& extra = {}, const std::string& digest = kDigest,
                 const std::string& size = "1") {
    return R"({"path":")" + path + R"(","sha256":")" + digest + R"(","size":)" + size + extra + "}";
}

// Wraps file objects together with schema 1; extra adds members to the root object.
std::string Manifest(const std::string& files, const std::string& extra = {}) {
    return R"({"files":[)" + files + R"(],"schema":1)" + extra + "}";
}

std::vector<ManifestCase> ManifestCases() {
    // Two cases depend on the platform: whether names that differ only in case count as the same,
    // and whether backslash separates path elements.
    const bool foldsCase = platform::FileNamesIgnoreCase();
    const bool backslashSeparates = platform::PathSeparator() == '\\';
    // In ExactLimitTotal, 2147483647 + 1 = 0x80000000, exactly kMaxSnapshotBytes, so it is
    // accepted, while AboveLimitTotal adds 2 and goes one byte over. In BackslashSeparator the
    // JSON text a\\b decodes to a\b, which is accepted only where backslash separates.
    // SameAfterBackslash is refused everywhere, either as a duplicate key or as a disallowed path.
    return {
        {"Valid", Manifest(File("a") + "," + File("b/c")), true},
        {"UnsortedIsAccepted", Manifest(File("b") + "," + File("a")), true},
        {"ExactLimitTotal", Manifest(File("a", "", kDigest, "2147483647") + "," + File("b")), true},
        {"AboveLimitTotal", Manifest(File("a", "", kDigest, "2147483647") + "," + File("b", "", kDigest, "2")), false},
        {"FourthMember", Manifest(File("a", R"(,"mode":1)")), false},
        {"UpperCaseDigest", Manifest(File("a", "", std::string(64, 'A'))), false},
        {"ShortDigest", Manifest(File("a", "", std::string(63, 'a'))), false},
        {"ClimbsOut", Manifest(File("../a")), false},
        {"ClimbsOutInside", Manifest(File("a/../../b")), false},
        {"DotElement", Manifest(File("a/./b")), false},
        {"DriveLetter", Manifest(File("C:/a")), false},
        {"Absolute", Manifest(File("/a")), false},
        {"DoubledSeparator", Manifest(File("a//b")), false},
        {"TrailingSeparator", Manifest(File("a/")), false},
        {"EmptyPath", Manifest(File("")), false},
        {"SameTwice", Manifest(File("a/b") + "," + File("a/b")), false},
        {"DifferInCase", Manifest(File("a/B") + "," + File("a/b")), !foldsCase},
        {"BackslashSeparator", Manifest(File(R"(a\\b)")), backslashSeparates},
        {"SameAfterBackslash", Manifest(File(R"(a\\b)") + "," + File("a/b")), false},
        {"EmptyFiles", Manifest(""), false},
        {"SchemaTwo", R"({"files":[)" + File("a") + R"(],"schema":2})", false},
        {"SchemaAsFloat", R"({"files":[)" + File("a") + R"(],"schema":1.0})", false},
        {"MissingSchema", R"({"files":[)" + File("a") + "]}", false},
        {"ThirdMember", Manifest(File("a"), R"(,"x":0)"), false},
        {"SizeNegative", Manifest(File("a", "", kDigest, "-1")), false},
        {"SizeAsString", Manifest(File("a", "", kDigest, "\"1\"")), false},
        {"InvalidUtf8", Manifest(File("a\xff")), false},
        {"NotJson", "{", false},
        {"Empty", "", false},
    };
}

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestReaderTest, testing::ValuesIn(ManifestCases()),
                         [](const auto& param) { return param.param.name; });

TEST(ManifestReaderTest, RefusesMoreFilesThanTheLimit) {
    std::string files;
    // kMaxSnapshotFiles + 1 entries with distinct names and size 0, so only the count can refuse
    // them.
    for (size_t i = 0; i <= kMaxSnapshotFiles; ++i)
        files += (i == 0 ? "" : ",") + File("f" + std::to_string(i), "", kDigest, "0");
    std::vector<SnapshotEntry> entries;
    EXPECT_FALSE(ParseSnapshotManifest(Manifest(files), entries));
}

TEST(ManifestReaderTest, ReadsOnlyAFileOfAtMostSixteenMebibytes) {
    InstallTree tree;
    // The transaction directory must exist before the manifest can be written into it.
    fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(tree.Path())));
    std::string text = Manifest(File("a"));
    // Spaces after the JSON pad the file to one byte over 16 MiB, which is refused. One byte
    // shorter is exactly the limit and reads as a valid manifest, because trailing spaces are JSON
    // whitespace.
    text.append(kMaxSnapshotManifestBytes + 1 - text.size(), ' ');
    std::ofstream(platform::test::PathFromUtf8(SnapshotManifestPath(tree.Path())), std::ios::binary) << text;
    std::vector<SnapshotEntry> entries;
    EXPECT_FALSE(ReadSnapshotManifest(tree.Path(), entries));
    text.pop_back();
    std::ofstream(platform::test::PathFromUtf8(SnapshotManifestPath(tree.Path())), std::ios::binary) << text;
    EXPECT_TRUE(ReadSnapshotManifest(tree.Path(), entries));
}

// The expected answers of the three path rules for one relative path.
struct WalkRuleCase {
    std::string name;
    std::string path;
    bool updates;
    bool excluded;
    bool allowed;
};

class WalkRulesTest : public testing::TestWithParam<WalkRuleCase> {};

TEST_P(WalkRulesTest, Classifies) {
    EXPECT_EQ(IsUnderUpdatesDirectory(GetParam().path), GetParam().updates);
    EXPECT_EQ(IsExcludedRootFile(GetParam().path), GetParam().excluded);
    EXPECT_EQ(IsSnapshotPathAllowed(GetParam().path), GetParam().allowed);
}

// updates counts only as the top element, and the root log and block history are left out in any
// letter case. Every case here is an allowed snapshot path.
const std::vector<WalkRuleCase> kWalkRuleCases = {
    {"Updates", "updates/x", true, false, true},
    {"UpdatesItself", "updates", true, false, true},
    {"UpdatesBelowTop", "bin/updates/x", false, false, true},
    {"RootLogAnyCase", "QVSKYAPI.LOG", false, true, true},
    {"BlockHistoryBackup", "qvskyapi_blocks.old.log", false, true, true},
    {"LogInSubfolder", "sub/qvskyapi.log", false, false, true},
    {"CacheFile", "cache.bin", false, true, true},
    {"OrdinaryFile", "QVSkyDesktop.exe", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Walk, WalkRulesTest, testing::ValuesIn(kWalkRuleCases),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
