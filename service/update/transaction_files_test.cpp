/*
 * Tests the transaction file primitives and the update paths against real files in temporary
 * folders. Each test makes its own TempFolder, fills it through the local Put helper and checks
 * results by reading the disk back through Content and std::filesystem rather than through the
 * code under test. The atomic-write tests use test::ChangeFailures to record the order of platform
 * changes or to fail one of them, and they prove that no ".tmp." file survives. The Windows path
 * grammar is a pure table test that runs in both builds. Case comparisons expect whatever
 * platform::FileNamesIgnoreCase() reports.
 */
#include "service/update/transaction_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/testing/test_support.h"
#include "service/update/testing/change_failures.h"
#include "service/update/update_paths.h"
#include "service/update/update_transaction_store.h"

namespace qvsky::service {
namespace {

namespace fs = std::filesystem;
using platform::test::PathFromUtf8;
using platform::test::TempFolder;

// A missing or unreadable file yields an empty string, since the failed stream gives an empty
// iterator range.
std::string Content(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file; the temporary stream is flushed and closed at the end of the
// statement, before the next line runs.
void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(PathFromUtf8(path), std::ios::binary) << bytes;
}

// Looks only at the folder's top level, for the ".tmp." infix that WriteFileAtomically puts into
// its temporary name.
bool NoTemporaryBeside(const TempFolder& folder) {
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(folder.Utf8()))) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) return false;
    }
    return true;
}

TEST(WriteFileAtomicallyTest, WritesLargeAndEmptyContent) {
    TempFolder folder;
    const std::string target = folder.Utf8("target.json");
    // These bytes need four slices, the last of 17 bytes. The second write then replaces them with
    // an empty file, which must not be refused.
    const std::string large(3 * 65536 + 17, 'x');
    ASSERT_TRUE(WriteFileAtomically(target, large));
    EXPECT_EQ(Content(target), large);
    ASSERT_TRUE(WriteFileAtomically(target, ""));
    EXPECT_EQ(Content(target), "");
    EXPECT_TRUE(NoTemporaryBeside(folder));
}

TEST(WriteFileAtomicallyTest, WritesInChunksOfAtMost64KiB) {
    TempFolder folder;
    test::ChangeFailures changes;
    // 2 * 65536 + 1 bytes need three writes (65536, 65536 and 1), so exactly three Write changes
    // sit between Create and Flush; Close is not among the recorded changes.
    ASSERT_TRUE(WriteFileAtomically(folder.Utf8("target"), std::string(2 * 65536 + 1, 'y')));
    const std::vector<platform::FileChangeKind> expected = {
        platform::FileChangeKind::Create, platform::FileChangeKind::Write, platform::FileChangeKind::Write,
        platform::FileChangeKind::Write,  platform::FileChangeKind::Flush, platform::FileChangeKind::Move};
    EXPECT_EQ(changes.Done(), expected);
}

// Each change of the write failing in turn: the old content stays and no temporary file is left.
TEST(WriteFileAtomicallyTest, AFailureAtAnyChangeKeepsTheOldFile) {
    // "new record" fits in one slice, so the write makes four changes, and failAt 1 to 4 reaches
    // each of them once.
    for (uint64_t failAt = 1; failAt <= 4; ++failAt) {
        SCOPED_TRACE(failAt);
        TempFolder folder;
        const std::string target = folder.Utf8("transaction.json");
        Put(target, "old record");
        // Create, write, flush, move.
        test::ChangeFailures changes(failAt);
        EXPECT_FALSE(WriteFileAtomically(target, "new record"));
        // The old content proves the target was never touched, whichever change failed.
        EXPECT_EQ(Content(target), "old record");
        EXPECT_TRUE(NoTemporaryBeside(folder));
    }
}

TEST(WriteFileAtomicallyTest, AMissingFolderFailsWithoutATrace) {
    TempFolder folder;
    // Create fails for a path whose folder does not exist, and that folder must not be made along
    // the way.
    EXPECT_FALSE(WriteFileAtomically(folder.Utf8("missing/target"), "x"));
    EXPECT_FALSE(fs::exists(PathFromUtf8(folder.Utf8("missing"))));
}

TEST(ReadFileLimitedTest, ReadsUpToTheLimitAndRefusesEmptyOrLarger) {
    TempFolder folder;
    const std::string path = folder.Utf8("file");
    std::string bytes = "stale";
    // A missing file fails and also clears the caller's stale text.
    EXPECT_FALSE(ReadFileLimited(path, 10, bytes));
    EXPECT_EQ(bytes, "");
    Put(path, "");
    EXPECT_FALSE(ReadFileLimited(path, 10, bytes));
    // Exactly the limit is accepted; one byte more is refused and leaves `bytes` empty again.
    Put(path, std::string(10, 'a'));
    ASSERT_TRUE(ReadFileLimited(path, 10, bytes));
    EXPECT_EQ(bytes, std::string(10, 'a'));
    Put(path, std::string(11, 'a'));
    EXPECT_FALSE(ReadFileLimited(path, 10, bytes));
    EXPECT_EQ(bytes, "");
    // 200000 bytes need four reads of at most 65536 bytes, so this covers the partial last slice
    // of the loop.
    const std::string large(200000, 'b');
    Put(path, large);
    ASSERT_TRUE(ReadFileLimited(path, large.size(), bytes));
    EXPECT_EQ(bytes, large);
}

TEST(ReadUpdateTransactionTest, RefusesARecordOfMoreThan16KiBBeforeParsing) {
    TempFolder folder;
    fs::create_directories(PathFromUtf8(TransactionDirectory(folder.Utf8())));
    // 16385 is one byte over 16 KiB (16384), so the size alone has to refuse this record.
    Put(TransactionRecordPath(folder.Utf8()), std::string(16385, ' '));
    UpdateTransactionRecord record;
    record.owner_pid = 7;
    // owner_pid was set to 7 beforehand, so the comparison with a default record proves that a
    // failed read resets its output.
    EXPECT_FALSE(ReadUpdateTransaction(folder.Utf8(), record));
    EXPECT_EQ(record, UpdateTransactionRecord{});
}

TEST(ReadUpdateTransactionTest, ReadsWhatWasWritten) {
    TempFolder folder;
    fs::create_directories(PathFromUtf8(TransactionDirectory(folder.Utf8())));
    UpdateTransactionRecord record;
    // Each field gets a distinct non-default value, so a field lost in the round trip shows up in
    // the equality.
    record.owner_pid = 1;
    record.owner_started_at_100ns = 2;
    record.started_at = 100;
    record.deadline_at = 200;
    record.expected_version = "4.0.6.0";
    ASSERT_TRUE(WriteUpdateTransaction(folder.Utf8(), record));
    UpdateTransactionRecord read;
    ASSERT_TRUE(ReadUpdateTransaction(folder.Utf8(), read));
    EXPECT_EQ(read, record);
}

TEST(FlushFileDurablyTest, PutsBackAReadOnlyAttribute) {
    TempFolder folder;
    const std::string path = folder.Utf8("program");
    Put(path, "bytes");
    // Replaces all attributes with only the read-only bit before the flush.
    ASSERT_EQ(platform::SetAttributes(path, platform::kFileAttributeReadOnly), 0u);
    EXPECT_TRUE(FlushFileDurably(path));
    uint32_t attributes = 0;
    ASSERT_EQ(platform::QueryAttributes(path, attributes), 0u);
    // The flush clears the bit for its own work, so the bit must be back afterwards.
    EXPECT_NE(attributes & platform::kFileAttributeReadOnly, 0u);
    ASSERT_EQ(platform::SetAttributes(path, 0x80), 0u);
}

TEST(FlushFileDurablyTest, RefusesAFolderAndAMissingFile) {
    TempFolder folder;
    // The temporary folder exists but is a folder, so both calls fail, for different reasons.
    EXPECT_FALSE(FlushFileDurably(folder.Utf8()));
    EXPECT_FALSE(FlushFileDurably(folder.Utf8("missing")));
}

TEST(RemoveTransactionDirectoryTest, RemovesTheTreeAndAcceptsOneThatNeverExisted) {
    TempFolder folder;
    // Nothing has been created yet, so this is the case of a directory that never existed.
    EXPECT_TRUE(RemoveTransactionDirectory(folder.Utf8()));
    const fs::path snapshot = PathFromUtf8(RollbackSnapshotDirectory(folder.Utf8())) / "sub";
    fs::create_directories(snapshot);
    Put(platform::test::Utf8FromPath(snapshot / "file"), "x");
    EXPECT_TRUE(RemoveTransactionDirectory(folder.Utf8()));
    // The transaction directory is gone while the updates directory that holds it is kept, so the
    // removal stops at its own folder.
    EXPECT_FALSE(fs::exists(PathFromUtf8(TransactionDirectory(folder.Utf8()))));
    EXPECT_TRUE(fs::exists(PathFromUtf8(UpdatesDirectory(folder.Utf8()))));
}

TEST(UpdatePathsTest, JoinsElementsWithOneSeparator) {
    const std::string separator(1, platform::PathSeparator());
    const std::string base = "install";
    EXPECT_EQ(TransactionRecordPath(base),
              "install" + separator + "updates" + separator + "transaction" + separator + "transaction.json");
    // A base that ends in a separator still gets exactly one separator between elements.
    EXPECT_EQ(UpdatesDirectory(base + separator), "install" + separator + "updates");
}

// One row of the grammar table; `name` becomes the test's suffix through the lambda at the
// instantiation.
struct AbsoluteCase {
    std::string name;
    std::string path;
    bool absolute;
};

class WindowsPathGrammarTest : public testing::TestWithParam<AbsoluteCase> {};

TEST_P(WindowsPathGrammarTest, TellsAbsolutePaths) {
    EXPECT_EQ(IsAbsoluteWindowsPath(GetParam().path), GetParam().absolute);
}

// The relative and root-relative forms (C:, C:QVSky, \QVSky) are refused, and three leading
// separators do not make a network path.
const std::vector<AbsoluteCase> kAbsoluteCases = {
    {"DriveBackslash", "C:\\Program Files\\QVSky", true},
    {"DriveSlash", "c:/QVSky", true},
    {"BareDrive", "C:", false},
    {"DriveRelative", "C:QVSky", false},
    {"SingleSeparator", "\\QVSky", false},
    {"Relative", "QVSky\\bin", false},
    {"Network", "\\\\server\\share\\QVSky", true},
    {"LongPathPrefix", "\\\\?\\C:\\QVSky", true},
    {"DevicePrefix", "\\\\.\\C:\\QVSky", true},
    {"NtPrefix", "\\??\\C:\\QVSky", true},
    {"ThreeSeparators", "\\\\\\server", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Paths, WindowsPathGrammarTest, testing::ValuesIn(kAbsoluteCases),
                         [](const auto& param) { return param.param.name; });

TEST(ResolveInstallDirectoryTest, ResolvesAnExistingFolderToItsFinalPath) {
    TempFolder folder;
    std::string resolved;
    ASSERT_TRUE(ResolveInstallDirectory(folder.Utf8(), resolved));
    EXPECT_TRUE(PathsEqual(resolved, folder.Utf8()));
    // The result is compared by identity and against std::filesystem::canonical, not by its text.
    EXPECT_EQ(fs::canonical(PathFromUtf8(folder.Utf8())), PathFromUtf8(resolved));
}

TEST(ResolveInstallDirectoryTest, RefusesWhatIsNotAnAbsoluteExistingFolder) {
    TempFolder folder;
    const std::string quoted = folder.Utf8("with\"quote");
    std::error_code quoteRefused;
    // The error code keeps a refused creation from throwing; the argument is refused either way,
    // as a missing folder or for its quote.
    fs::create_directories(PathFromUtf8(quoted), quoteRefused);  // Windows itself refuses such a name
    Put(folder.Utf8("file"), "x");
    const std::vector<std::string> refused = {
        quoted, folder.Utf8("missing"), folder.Utf8("file"),        "relative", "",
        "C:",   "C:relative",           "\"" + folder.Utf8() + "\""};
    for (const std::string& argument : refused) {
        SCOPED_TRACE(argument);
        std::string resolved = "stale";
        EXPECT_FALSE(ResolveInstallDirectory(argument, resolved));
        // Every refusal must leave the output empty rather than keep the stale value.
        EXPECT_EQ(resolved, "");
    }
}

TEST(PathsEqualTest, ComparesFinalPaths) {
    TempFolder folder;
    Put(folder.Utf8("Program"), "x");
    const std::string separator(1, platform::PathSeparator());
    // A "." segment names the same file, so final paths are compared, not texts.
    EXPECT_TRUE(PathsEqual(folder.Utf8("Program"), folder.Utf8() + separator + "." + separator + "Program"));
    EXPECT_FALSE(PathsEqual(folder.Utf8("Program"), folder.Utf8("missing")));
    // The file and its folder both exist but are different objects.
    EXPECT_FALSE(PathsEqual(folder.Utf8("Program"), folder.Utf8()));
    // Names differing in case are one file on Windows and two different names on Linux.
    EXPECT_EQ(PathsEqual(folder.Utf8("Program"), folder.Utf8("PROGRAM")), platform::FileNamesIgnoreCase());
}

TEST(GetOwnProgramPathTest, NamesThisProgram) {
    const std::string path = GetOwnProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(fs::is_regular_file(PathFromUtf8(path)));
}

}  // namespace
}  // namespace qvsky::service
